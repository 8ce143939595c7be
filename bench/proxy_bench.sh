#!/usr/bin/env bash
# Proxy benchmark: two local origins, ours and nginx (2 workers, unlimited keep-alive), each
# measured by wrk directly and then through corvane, for small answers (13 bytes) and 1 MiB answers
# at 64 keep-alive connections and at 8. Each case runs direct and through the proxy back to back,
# so both see the same machine load. Prints requests per second, latency percentiles, the
# through-proxy/direct ratio per origin side by side and the proxy's peak memory.
# The script starts its own corvane, a fresh one for every through-proxy run (with a throw-away
# HOME, recording as it always does, at the default log level with the log kept in a file), unless
# CORVANE_PROXY names a proxy that already runs; give that one's pid as CORVANE_PID for its memory
# figure.
#   bench/proxy_bench.sh [build-dir]
# Environment:
#   DURATION   each wrk run (6s)
#   CASES      "path:connections ..." ("small:64 1m:64 small:8 1m:8")
#   ORIGINS    "ours nginx" (nginx is skipped with a note when it is not installed)
#   SPDLOG_LEVEL  corvane's log level (unset: the program's default, debug for its own loggers)
#   LOAD_CPUS, ORIGIN_CPUS, PROXY_CPUS  cores (taskset's list form) for wrk, the origins and the
#              proxy, so the three do not move each other's figures; unset: unpinned
#   KEEP_OUT   set: the run's folder (wrk's output, the last proxy's log) stays in /var/tmp
set -euo pipefail

build=${1:-build}
duration=${DURATION:-6s}
cases=${CASES:-"small:64 1m:64 small:8 1m:8"}
origins=${ORIGINS:-"ours nginx"}
proxy=${CORVANE_PROXY:-}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
case $build in /*) ;; *) build="$root/$build" ;; esac
# shellcheck source=nginx_origin.sh
. "$here/nginx_origin.sh"

command -v wrk >/dev/null || { echo "wrk is missing: scripts/install-deps.sh installs it" >&2; exit 1; }
cmake --build "$build" --target corvane_bench_origin corvane >/dev/null

# On disk, not in a RAM-backed /tmp: the log and the body spool live under it.
base=/var/tmp
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
out=$(mktemp -d -p "$base" corvane-proxy-bench.XXXXXX)
origin_pid=
nginx_pid=
proxy_pid=
trap 'kill $origin_pid $nginx_pid $proxy_pid 2>/dev/null || true; wait 2>/dev/null || true; [ -n "${KEEP_OUT:-}" ] || rm -rf "$out"' EXIT
$(pinned "${ORIGIN_CPUS:-}") "$build/bench/corvane_bench_origin" 0 2 >"$out/port" &
origin_pid=$!
for _ in $(seq 50); do [ -s "$out/port" ] && break; sleep 0.1; done
declare -A origin_of=([ours]="127.0.0.1:$(head -1 "$out/port")")
case " $origins " in
  *" nginx "*)
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$out/nginx.key" \
      -out "$out/nginx.crt" -subj /CN=localhost -days 2 -addext subjectAltName=DNS:localhost >/dev/null 2>&1
    if start_nginx_origin "$out/nginx" "$out/nginx.crt" "$out/nginx.key"; then
      origin_of[nginx]="127.0.0.1:$nginx_http_port"
    else
      echo "no nginx origin: its cases are left out" >&2
    fi
    ;;
esac

# Its own proxy starts afresh for every through-proxy run: the store and its body spool fill as a
# run goes (every 1 MiB body past the in-memory budget is written to the spool until the disk's
# reserve is reached, then bodies are cut), so a proxy shared by the runs would measure each origin
# in a different phase of that, and whichever ran first would pay for the spool's writes.
own_proxy=
[ -z "$proxy" ] && own_proxy=1
runs=0
fresh=
start_proxy() {
  [ -n "$own_proxy" ] && [ -z "$fresh" ] || return 0
  stop_proxy
  fresh=1
  runs=$((runs + 1))
  local home="$out/home-$runs"
  mkdir -p "$home" "$out/tmp"
  # Gone before the start, so the wait below never reads the port of the proxy before.
  rm -f "$out/proxy-port"
  env ${SPDLOG_LEVEL:+SPDLOG_LEVEL=$SPDLOG_LEVEL} HOME="$home" TMPDIR="$out/tmp" \
    $(pinned "${PROXY_CPUS:-}") "$build/desktop/corvane" --port 0 --print-port \
    >"$out/proxy-port" 2>"$out/proxy.log" &
  proxy_pid=$!
  CORVANE_PID=$proxy_pid
  wait_for_proxy "$out/proxy-port" "$out/proxy.log"
}
stop_proxy() {
  [ -n "$own_proxy" ] && [ -n "$proxy_pid" ] || return 0
  kill "$proxy_pid" 2>/dev/null || true
  wait "$proxy_pid" 2>/dev/null || true
  proxy_pid=
  rm -rf "$out/home-$runs"
}
start_proxy

# wrk through a forward proxy: the request line carries the absolute URL.
for o in "${!origin_of[@]}"; do
  printf 'wrk.path = "http://%s" .. wrk.path\n' "${origin_of[$o]}" >"$out/absolute-$o.lua"
done

# Runs wrk; leaves "rps p50 p99" in $out/<name>.fig and prints the line.
run() {  # name origin connections path [via-proxy]
  local name=$1 origin=${origin_of[$2]} conns=$3 path=$4 via=${5:-}
  local target="http://$origin$path" extra=()
  if [ -n "$via" ]; then target="http://$proxy$path"; extra=(-s "$out/absolute-$2.lua"); fresh=; fi
  $(pinned "${LOAD_CPUS:-}") wrk -t2 -c"$conns" -d"$duration" --latency "${extra[@]}" "$target" >"$out/$name.txt"
  awk '/Requests\/sec/ {rps=$2} /^ +50%/ {p50=$2} /^ +99%/ {p99=$2}
    END {print rps, p50, p99}' "$out/$name.txt" >"$out/$name.fig"
  local errors
  errors=$(awk '/Non-2xx|Socket errors/ {sub(/^ +/, ""); printf "  (%s)", $0}' "$out/$name.txt")
  read -r rps p50 p99 <"$out/$name.fig"
  printf "%-22s %12s req/s  p50 %-9s p99 %s%s\n" "$name" "$rps" "$p50" "$p99" "$errors"
}


used=()
for o in $origins; do [ -n "${origin_of[$o]:-}" ] && used+=("$o"); done

if ! curl -s -o /dev/null -x "http://$proxy" "http://${origin_of[ours]}/small"; then
  echo "no proxy answers at $proxy: direct figures only"
  for c in $cases; do
    for o in "${used[@]}"; do run "$o-direct-${c%%:*}-${c##*:}" "$o" "${c##*:}" "/${c%%:*}"; done
  done
  exit 0
fi

summary=()
for c in $cases; do
  path=${c%%:*} conns=${c##*:}
  for o in "${used[@]}"; do
    run "$o-direct-$path-$conns" "$o" "$conns" "/$path"
    start_proxy
    run "$o-proxy-$path-$conns" "$o" "$conns" "/$path" via
    read -r d_rps d_p50 d_p99 <"$out/$o-direct-$path-$conns.fig"
    read -r p_rps p_p50 p_p99 <"$out/$o-proxy-$path-$conns.fig"
    peak "${CORVANE_PID:-}"  # this run's proxy when the script starts one per run
    summary+=("$(awk -v n="$path@$conns" -v o="$o" -v d="$d_rps" -v p="$p_rps" -v dp50="$d_p50" \
      -v dp99="$d_p99" -v pp50="$p_p50" -v pp99="$p_p99" -v rss="$peak_now" \
      -v lost="$(lost_bodies "$out/proxy.log")" \
      'BEGIN {printf "%-10s %-6s %10s %10s  ratio %.2f  p50 %s/%s  p99 %s/%s  peak RSS %s%s",
        n, o, d, p, p / d, pp50, dp50, pp99, dp99, rss, lost}')")
    stop_proxy
  done
done
echo
echo "through proxy / direct (req/s direct, through proxy; latencies proxy/direct):"
printf '%s\n' "${summary[@]}"
[ -n "${CORVANE_PID:-}" ] && echo "proxy peak memory $peak_mib MiB"
[ -f "$out/proxy.log" ] && echo "proxy log (the last run's): $(wc -l <"$out/proxy.log") lines"
exit 0
