#!/usr/bin/env bash
# Stalled-reader memory benchmark: clients that ask for 9 MiB answers and then stop reading, through
# a corvane of its own (a fresh one per case, throw-away HOME), while the proxy's resident memory is
# sampled. A stalled client must hold the origin back rather than have the proxy buffer for it, so
# however many stall, the peak may reach the traffic store's body budget (256 MiB: the captured
# copies, in memory until the spool takes them) plus 128 MiB for everything else, the program's own
# included. Prints each case's peak, its growth from the RSS before the case and whether the peak
# stayed within that bound; exits 1 when one did not. The clients are the soak's (tests/soak/soak_clients.cpp): each holds
# its answer unread for HOLD_MS with a small receive buffer, then reads it whole or closes, by turns.
#   bench/stall_bench.sh [build-dir]
# Cases (CASES, "name:count ..."; default "plain:100 plain:200 plain:250 tls:100 tls:200 h2:200 h2:400
# many:3000 many:6000 tls-many:3000 h2-many:3000"):
#   plain    plain HTTP/1.1 clients of our plain origin's /bytes/9437184
#   many     plain HTTP/1.1 clients of /bytes/1048576 from 127.0.0.2 .. 127.0.0.31 by turns (so no
#            per-address cap applies), all opened from one thread, that never read (every other one
#            shuts its sending side too); held HOLD_MS while a client from 127.0.0.1 must be answered
#            every second, then closed. The open-file limit is raised to its hard limit for them.
#   tls-many as many, each an intercepted client (CONNECT to the intercepted localhost, TLS with the
#            program's CA) asking the TLS origin for /1m over HTTP/1.1 and never reading
#   h2-many  the same over HTTP/2: one stream per connection, the default flow-control window
#   tls      intercepted HTTP/1.1 clients (CONNECT to the intercepted localhost, TLS) of the TLS
#            origin's /9m
#   h2       intercepted HTTP/2 streams of /9m with a zero flow-control window, 100 per connection
# Environment: PRELOAD (1 MiB answers recorded before each case, so the store already holds bodies
# near its budget; 0), CORVANE_BIN (the corvane to measure; <build-dir>/desktop/corvane), HOLD_MS (3000),
# ORIGIN_ALPN (h2: the proxy reaches the TLS origin over HTTP/2; "http/1.1" over a pool of HTTP/1.1
# connections), SPDLOG_LEVEL (of the proxy; default warn), BENCH_BUILD=0 (runs the binaries as they
# are instead of bringing them up to date).
# Everything stays on 127.0.0.1.
set -euo pipefail

build=${1:-build}
cases=${CASES:-"plain:100 plain:200 plain:250 tls:100 tls:200 h2:200 h2:400 many:3000 many:6000 tls-many:3000 h2-many:3000"}
hold_ms=${HOLD_MS:-3000}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
case $build in /*) ;; *) build="$root/$build" ;; esac
# shellcheck source=nginx_origin.sh
. "$here/nginx_origin.sh"

corvane=${CORVANE_BIN:-$build/desktop/corvane}
targets=(corvane_bench_origin corvane_bench_tls_origin corvane_soak_clients)
[ -n "${CORVANE_BIN:-}" ] || targets+=(corvane)
[ "${BENCH_BUILD:-1}" = 0 ] || cmake --build "$build" --target "${targets[@]}" >/dev/null
clients="$build/tests/soak/corvane_soak_clients"

# Thousands of stalled clients take a descriptor each here, in the proxy twice (client and origin)
# and once in the origin.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# On disk, not in a RAM-backed /tmp: the body spool lives under it.
base=/var/tmp
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
out=$(mktemp -d -p "$base" corvane-stall-bench.XXXXXX)
origin_pid=
tls_origin_pid=
proxy_pid=
sampler_pid=
trap 'kill $sampler_pid $proxy_pid $origin_pid $tls_origin_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$out"' EXIT

"$build/bench/corvane_bench_origin" 0 2 >"$out/origin-port" &
origin_pid=$!
make_origin_certs "$out"
"$build/bench/corvane_bench_tls_origin" "$out/leaf.crt" "$out/leaf.key" 0 2 "${ORIGIN_ALPN:-h2}" \
  >"$out/tls-origin-port" &
tls_origin_pid=$!
for _ in $(seq 50); do [ -s "$out/origin-port" ] && [ -s "$out/tls-origin-port" ] && break; sleep 0.1; done
origin_port=$(head -1 "$out/origin-port")
tls_origin_port=$(head -1 "$out/tls-origin-port")

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
bound_kib=$(((256 + 128) * 1024))

printf "%-8s %6s %12s %12s %12s  %s\n" case clients "RSS before" "peak RSS" growth verdict
over=0
for c in $cases; do
  name=${c%%:*}
  count=${c#*:}
  home="$out/home"
  rm -rf "$home"
  data="$home/Library/Application Support/com.halvik.corvane"
  mkdir -p "$data"
  echo '[{"id":"bench","host":"localhost","enabled":true}]' >"$data/ssl_hosts.json"
  rm -f "$out/proxy-port"
  HOME="$home" TMPDIR="$out" SSL_CERT_FILE="$out/ca.crt" SPDLOG_LEVEL=${SPDLOG_LEVEL:-warn} \
    "$corvane" --port 0 --print-port >"$out/proxy-port" 2>"$out/proxy.log" &
  proxy_pid=$!
  wait_for_proxy "$out/proxy-port" "$out/proxy.log"
  # One exchange first, so the start-up's own allocations are in the figure before; with PRELOAD,
  # that many 1 MiB answers, so the store holds bodies up to its budget as after a while of traffic.
  curl -s -o /dev/null -x "http://$proxy" "http://127.0.0.1:$origin_port/small" || true
  if [ "${PRELOAD:-0}" -gt 0 ]; then
    curl -s --no-progress-meter -o /dev/null --parallel --parallel-max 16 -x "http://$proxy" \
      "http://127.0.0.1:$origin_port/bytes/1048576?n=[1-$PRELOAD]" || true
  fi
  sleep 1
  before=$(rss_kib "$proxy_pid")
  (
    peak=0
    while true; do
      rss=$(rss_kib "$proxy_pid")
      [ "$rss" -gt "$peak" ] && { peak=$rss; echo "$peak" >"$out/peak"; }
      [ -z "${TRACE:-}" ] || echo "$(date +%s.%N | cut -c1-14) $((rss / 1024))" >>"$out/trace"
      sleep 0.05
    done
  ) &
  sampler_pid=$!
  case $name in
    plain) args=(stall --count "$count" --parallel "$count") ;;
    many) args=(stall-many --count "$count" --addresses 30) ;;
    tls-many) args=(stall-tls-many --count "$count" --addresses 30 --tls-origin "$tls_origin_port") ;;
    h2-many) args=(stall-tls-many --h2 1 --count "$count" --addresses 30 --tls-origin "$tls_origin_port") ;;
    tls) args=(stall-tls --count "$count" --parallel "$count" --tls-origin "$tls_origin_port") ;;
    h2)
      conns=$(((count + 99) / 100))
      args=(stall-h2 --count "$conns" --parallel "$conns" --streams $((count / conns)) --tls-origin "$tls_origin_port")
      ;;
    *) echo "unknown case $name" >&2; exit 2 ;;
  esac
  result=$("$clients" "${args[@]}" --proxy "${proxy#*:}" --origin "$origin_port" --hold-ms "$hold_ms" --seconds 120 2>&1) ||
    echo "  $name x$count: the clients failed: $result" >&2
  kill "$sampler_pid" 2>/dev/null || true
  wait "$sampler_pid" 2>/dev/null || true
  sampler_pid=
  # VmHWM catches a peak between two samples.
  peak_kib=$(awk '/^VmHWM/ {print $2}' "/proc/$proxy_pid/status" 2>/dev/null || cat "$out/peak")
  growth=$((peak_kib - before))
  verdict="within the bound ($((bound_kib / 1024)) MiB)"
  if [ "$peak_kib" -gt "$bound_kib" ]; then
    verdict="OVER the bound ($((bound_kib / 1024)) MiB)"
    over=1
  fi
  printf "%-8s %6s %8d MiB %8d MiB %8d MiB  %s\n" "$name" "$count" $((before / 1024)) $((peak_kib / 1024)) \
    $((growth / 1024)) "$verdict"
  [ -z "${TRACE:-}" ] || { awk 'NR % 10 == 1' "$out/trace" | tr '\n' ' '; echo; rm -f "$out/trace"; }
  kill "$proxy_pid" 2>/dev/null || true
  wait "$proxy_pid" 2>/dev/null || true
  proxy_pid=
done
exit "$over"
