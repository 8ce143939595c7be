#!/usr/bin/env bash
# Proxy benchmark: a local origin of ours, measured by wrk directly and then through corvane, for
# small answers at 64 keep-alive connections and for a 1 MiB body. Prints requests per second,
# latency percentiles, the through-proxy/direct ratio and the proxy's peak memory.
# The script starts its own corvane (with a throw-away HOME) unless CORVANE_PROXY names a proxy
# that already runs; give that one's pid as CORVANE_PID for its memory figure.
#   bench/proxy_bench.sh [build-dir]
set -euo pipefail

build=${1:-build}
duration=${DURATION:-10s}
proxy=${CORVANE_PROXY:-}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

command -v wrk >/dev/null || { echo "wrk is missing: scripts/install-deps.sh installs it" >&2; exit 1; }
cmake --build "$root/$build" --target corvane_bench_origin corvane >/dev/null

out=$(mktemp -d)
origin_pid=
proxy_pid=
trap 'kill "$origin_pid" $proxy_pid 2>/dev/null || true; rm -rf "$out"' EXIT
"$root/$build/bench/corvane_bench_origin" 0 2 >"$out/port" &
origin_pid=$!
for _ in $(seq 50); do [ -s "$out/port" ] && break; sleep 0.1; done
port=$(head -1 "$out/port")
origin="127.0.0.1:$port"

if [ -z "$proxy" ]; then
  mkdir -p "$out/home"
  HOME="$out/home" SPDLOG_LEVEL=${SPDLOG_LEVEL:-warn} "$root/$build/desktop/corvane" --port 0 --print-port \
    >"$out/proxy-port" 2>"$out/proxy.log" &
  proxy_pid=$!
  CORVANE_PID=$proxy_pid
  for _ in $(seq 100); do [ -s "$out/proxy-port" ] && break; sleep 0.1; done
  proxy="127.0.0.1:$(head -1 "$out/proxy-port")"
fi

# wrk through a forward proxy: the request line carries the absolute URL.
cat >"$out/absolute.lua" <<LUA
wrk.path = "http://$origin" .. wrk.path
LUA

run() {  # name connections path [via-proxy]
  local name=$1 conns=$2 path=$3 via=${4:-}
  local target="http://$origin$path" extra=()
  if [ -n "$via" ]; then target="http://$proxy$path"; extra=(-s "$out/absolute.lua"); fi
  wrk -t2 -c"$conns" -d"$duration" --latency "${extra[@]}" "$target" >"$out/$name.txt"
  awk -v n="$name" '/Requests\/sec/ {rps=$2} /^ +50%/ {p50=$2} /^ +90%/ {p90=$2} /^ +99%/ {p99=$2}
    END {printf "%-22s %12s req/s  p50 %-9s p90 %-9s p99 %s\n", n, rps, p50, p90, p99}' "$out/$name.txt"
  awk '/Requests\/sec/ {print $2}' "$out/$name.txt" >"$out/$name.rps"
}

run direct-small 64 /small
run direct-1m 8 /1m
if curl -s -o /dev/null -x "http://$proxy" "http://$origin/small"; then
  run proxy-small 64 /small via
  run proxy-1m 8 /1m via
  for kind in small 1m; do
    awk -v k="$kind" 'NR==FNR {d=$1; next} {printf "ratio %-6s %.2f of direct\n", k, $1 / d}' \
      "$out/direct-$kind.rps" "$out/proxy-$kind.rps"
  done
  if [ -n "${CORVANE_PID:-}" ]; then
    grep VmHWM "/proc/$CORVANE_PID/status" | awk '{printf "proxy peak memory %s %s\n", $2, $3}'
  fi
else
  echo "no proxy answers at $proxy: direct figures only"
fi
