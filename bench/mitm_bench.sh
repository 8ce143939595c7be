#!/usr/bin/env bash
# Interception benchmark: two TLS origins, ours (HTTP/2 and HTTP/1.1 by ALPN) and nginx (the same,
# 2 workers, unlimited keep-alive), each measured by our own load client directly and then through
# corvane with the origins' host on the SSL list, so every request is decrypted, run through the
# exchange flow and encrypted again. The loads, each in the same run against the same origin:
# keep-alive HTTP/1.1, keep-alive HTTP/2 (streams in flight per connection) and a new tunnel per
# request (CONNECT, TLS handshake with a leaf that is already cached, one request), for 13-byte
# answers, and the two keep-alive loads again for 1 MiB answers. Prints requests per second, p50/p99
# latency, the through-proxy/direct ratio per load and origin side by side, and the proxy's peak
# memory of each run; every through-proxy run has a fresh proxy. wrk and h2load cannot use a proxy,
# hence the client.
#   bench/mitm_bench.sh [build-dir]        (configure the build with -DCORVANE_BENCH=ON)
# Knobs: SECONDS_EACH (5), CONNECTIONS (16), STREAMS (16, per HTTP/2 connection), TUNNEL_WORKERS (8),
# THREADS (2, of the load client), SPDLOG_LEVEL (of the proxy; unset: the program's default),
# ORIGINS ("ours nginx"; nginx is left out with a note when it is not installed), LOADS (the loads
# as "mode:path ...", default "h1:/small h2:/small tunnels:/small h1:/1m h2:/1m"), ORIGIN_ALPN (h2;
# "http/1.1" makes our origin refuse HTTP/2, so the proxy reaches it over a pool of HTTP/1.1
# connections instead of the one HTTP/2 connection it keeps per origin; nginx is then left out),
# LOAD_CPUS, ORIGIN_CPUS, PROXY_CPUS (cores in taskset's list form for the load client, the origins
# and the proxy; unset: unpinned).
set -euo pipefail

build=${1:-build}
seconds=${SECONDS_EACH:-5}
connections=${CONNECTIONS:-16}
streams=${STREAMS:-16}
tunnel_workers=${TUNNEL_WORKERS:-8}
threads=${THREADS:-2}
origins=${ORIGINS:-"ours nginx"}
loads=${LOADS:-"h1:/small h2:/small tunnels:/small h1:/1m h2:/1m"}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
bin="$root/$build/bench"
# shellcheck source=nginx_origin.sh
. "$here/nginx_origin.sh"

cmake --build "$root/$build" --target corvane_bench_tls_origin corvane_mitm_load corvane >/dev/null

out=$(mktemp -d)
origin_pid=
nginx_pid=
proxy_pid=
trap 'kill $origin_pid $nginx_pid $proxy_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$out"' EXIT

# The origin's certificate authority and its leaf for localhost; the proxy trusts the authority
# upstream through SSL_CERT_FILE, the direct runs through --ca.
make_origin_certs "$out"

$(pinned "${ORIGIN_CPUS:-}") "$bin/corvane_bench_tls_origin" "$out/leaf.crt" "$out/leaf.key" 0 2 \
  "${ORIGIN_ALPN:-h2}" >"$out/origin-port" &
origin_pid=$!
for _ in $(seq 50); do [ -s "$out/origin-port" ] && break; sleep 0.1; done
declare -A target_of=([ours]="localhost:$(head -1 "$out/origin-port")")
if [[ " $origins " == *" nginx "* && "${ORIGIN_ALPN:-h2}" == h2 ]]; then
  if start_nginx_origin "$out/nginx" "$out/leaf.crt" "$out/leaf.key"; then
    target_of[nginx]="localhost:$nginx_tls_port"
  else
    echo "no nginx origin: its loads are left out" >&2
  fi
fi
used=()
for o in $origins; do [ -n "${target_of[$o]:-}" ] && used+=("$o"); done

# A fresh proxy for every through-proxy run: the store and its body spool fill as a run goes (every
# 1 MiB body past the in-memory budget is written to the spool until the disk's reserve is reached,
# then bodies are cut), so a proxy shared by the runs would measure each origin in a different phase
# of that, and whichever ran first would pay for the spool's writes.
runs=0
start_proxy() {
  runs=$((runs + 1))
  local home="$out/home-$runs"
  data="$home/Library/Application Support/com.halvik.corvane"
  mkdir -p "$data"
  echo '[{"id":"bench","host":"localhost","enabled":true}]' >"$data/ssl_hosts.json"
  rm -f "$out/proxy-port"  # the wait below must never read the port of the proxy before
  env ${SPDLOG_LEVEL:+SPDLOG_LEVEL=$SPDLOG_LEVEL} HOME="$home" SSL_CERT_FILE="$out/ca.crt" \
    $(pinned "${PROXY_CPUS:-}") "$root/$build/desktop/corvane" \
    --port 0 --print-port >"$out/proxy-port" 2>"$out/proxy.log" &
  proxy_pid=$!
  wait_for_proxy "$out/proxy-port" "$out/proxy.log"
  proxy_ca="$data/certs/quorlin-ca.crt"
}
stop_proxy() {
  [ -n "$proxy_pid" ] || return 0
  kill "$proxy_pid" 2>/dev/null || true
  wait "$proxy_pid" 2>/dev/null || true
  proxy_pid=
  rm -rf "$out/home-$runs"
}

run() {  # name origin mode path connections [via-proxy]
  local name=$1 target=${target_of[$2]} mode=$3 path=$4 conns=$5 via=${6:-} args=()
  if [ -n "$via" ]; then args=(--proxy "$proxy" --ca "$proxy_ca"); else args=(--ca "$out/ca.crt"); fi
  $(pinned "${LOAD_CPUS:-}") "$bin/corvane_mitm_load" --mode "$mode" --target "$target" --path "$path" \
    --connections "$conns" --streams "$streams" --seconds "$seconds" --threads "$threads" "${args[@]}" \
    >"$out/$name.txt" || {
    echo "$name failed:" >&2
    cat "$out/$name.txt" >&2
    tail -20 "$out/proxy.log" >&2
    exit 1
  }
  printf '%-26s %s\n' "$name" "$(cat "$out/$name.txt")"
  awk '{for (i = 1; i < NF; i++) if ($(i + 1) == "req/s") print $i}' "$out/$name.txt" >"$out/$name.rps"
}

summary=()
for load in $loads; do
  mode=${load%%:*}
  path=${load#*:}
  # An origin without HTTP/2 has no HTTP/2 load to measure.
  [ "$mode" = h2 ] && [ "${ORIGIN_ALPN:-h2}" = http/1.1 ] && continue
  conns=$connections
  [ "$mode" = tunnels ] && conns=$tunnel_workers
  for o in "${used[@]}"; do
    name="$o-$mode-${path#/}"
    run "direct-$name" "$o" "$mode" "$path" "$conns"
    start_proxy
    run "proxy-$name" "$o" "$mode" "$path" "$conns" via
    peak "$proxy_pid"
    summary+=("$(awk -v n="$mode ${path#/}" -v o="$o" -v rss="$peak_now" -v lost="$(lost_bodies "$out/proxy.log")" \
      'NR==FNR {d=$1; next}
      {printf "%-14s %-6s %9s %9s  ratio %.2f  peak RSS %s%s", n, o, d, $1, $1 / d, rss, lost}' \
      "$out/direct-$name.rps" "$out/proxy-$name.rps")")
    stop_proxy
  done
done
echo
echo "through proxy / direct (req/s direct, through proxy):"
printf '%s\n' "${summary[@]}"
echo "proxy peak memory $peak_mib MiB (the largest of the runs)"
