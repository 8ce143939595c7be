#!/usr/bin/env bash
# Per-exchange cost of the plain HTTP path in figures a busy machine does not move: allocations
# (malloc, calloc and realloc calls, counted by uprobes), system calls and CPU time per exchange,
# measured with perf on a corvane of its own while wrk drives a fixed number of connections; with
# CALLGRIND=1 also instructions per exchange and the functions that cost most, from a run under
# callgrind (a machine without hardware counters gives perf no instruction count).
#   bench/proxy_cost.sh [build-dir]
# Environment:
#   PATHS        origin paths to measure ("small 1m")
#   CONNS        wrk connections (8)
#   DURATION     each wrk run (4s)
#   CALLGRIND=1  also the callgrind run: EXCHANGES sequential requests per path (2000, after as many
#                to warm up), its profile kept as <build>/proxy-cost-<path>.callgrind.out
#   STRACE=1     also the system calls by name, from `strace -c -f` over one wrk run per path
#   CORVANE_BIN  the corvane to measure (<build-dir>/desktop/corvane)
# Needs root (or perf_event_paranoid <= 1) for the uprobes and the syscall tracepoint.
set -euo pipefail

build=${1:-build}
paths=${PATHS:-"small 1m"}
conns=${CONNS:-8}
duration=${DURATION:-4s}
exchanges=${EXCHANGES:-2000}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
case $build in /*) ;; *) build="$root/$build" ;; esac
corvane=${CORVANE_BIN:-$build/desktop/corvane}

for tool in perf wrk curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/install-deps.sh installs it" >&2; exit 1; }
done
if [ -z "${CORVANE_BIN:-}" ]; then
  cmake --build "$build" --target corvane corvane_bench_origin >/dev/null
else
  cmake --build "$build" --target corvane_bench_origin >/dev/null
fi

libc=$(ldd "$corvane" | awk '/libc\.so/ {print $3}')
for fn in malloc calloc realloc; do
  perf probe -l 2>/dev/null | grep -q "probe_libc:$fn " || perf probe -q -x "$libc" "$fn" >/dev/null 2>&1 || {
    echo "cannot place a uprobe on $fn in $libc (root needed)" >&2
    exit 1
  }
done

base=/var/tmp
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
out=$(mktemp -d -p "$base" corvane-proxy-cost.XXXXXX)
origin_pid=
proxy_pid=
trap 'kill $origin_pid $proxy_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$out"' EXIT
"$build/bench/corvane_bench_origin" 0 2 >"$out/origin-port" &
origin_pid=$!
for _ in $(seq 50); do [ -s "$out/origin-port" ] && break; sleep 0.1; done
origin="127.0.0.1:$(head -1 "$out/origin-port")"
cat >"$out/absolute.lua" <<LUA
wrk.path = "http://$origin" .. wrk.path
LUA

start_proxy() {  # [wrapper...]
  rm -rf "$out/home" "$out/tmp" "$out/proxy-port"
  mkdir -p "$out/home" "$out/tmp"
  env ${SPDLOG_LEVEL:+SPDLOG_LEVEL=$SPDLOG_LEVEL} HOME="$out/home" TMPDIR="$out/tmp" \
    "$@" "$corvane" --port 0 --print-port >"$out/proxy-port" 2>"$out/proxy.log" &
  proxy_pid=$!
  for _ in $(seq 600); do [ -s "$out/proxy-port" ] && break; sleep 0.1; done
  proxy="127.0.0.1:$(head -1 "$out/proxy-port")"
}
stop_proxy() {
  kill -TERM "$proxy_pid" 2>/dev/null || true
  wait "$proxy_pid" 2>/dev/null || true
  proxy_pid=
}
requests_of() { awk '/requests in/ {print $1}' "$1"; }

printf "%-6s %10s %12s %12s %14s\n" path exchanges "allocs/ex" "syscalls/ex" "cpu us/ex"
for path in $paths; do
  start_proxy
  wrk -t2 -c"$conns" -d1s -s "$out/absolute.lua" "http://$proxy/$path" >/dev/null  # warm-up
  # Two passes: a uprobe costs each allocation a trap, which would swell the CPU figure.
  measure() {  # events -> $out/perf.csv, $n
    perf stat -x, -o "$out/perf.csv" -e "$1" -p "$proxy_pid" &
    perf_pid=$!
    sleep 0.5
    wrk -t2 -c"$conns" -d"$duration" -s "$out/absolute.lua" "http://$proxy/$path" >"$out/wrk.txt"
    kill -INT "$perf_pid"
    wait "$perf_pid" 2>/dev/null || true
    n=$(requests_of "$out/wrk.txt")
  }
  measure task-clock,raw_syscalls:sys_enter
  read -r n_cpu sys_ex cpu_ex < <(awk -F, -v n="$n" '$3 == "task-clock" {cpu = $1}
    $3 == "raw_syscalls:sys_enter" {sys = $1} END {printf "%d %.2f %.1f\n", n, sys / n, cpu * 1000 / n}' "$out/perf.csv")
  measure probe_libc:malloc,probe_libc:calloc,probe_libc:realloc
  allocs_ex=$(awk -F, -v n="$n" '$3 ~ /probe_libc/ {al += $1} END {printf "%.1f", al / n}' "$out/perf.csv")
  printf "%-6s %10d %12s %12s %14s\n" "$path" "$n_cpu" "$allocs_ex" "$sys_ex" "$cpu_ex"
  if [ "${STRACE:-0}" = 1 ]; then
    strace -c -f -q -o "$out/strace.txt" -p "$proxy_pid" &
    strace_pid=$!
    sleep 0.5
    wrk -t2 -c"$conns" -d"$duration" -s "$out/absolute.lua" "http://$proxy/$path" >"$out/wrk.txt"
    kill -INT "$strace_pid"
    wait "$strace_pid" 2>/dev/null || true
    n=$(requests_of "$out/wrk.txt")
    echo "  system calls per exchange by name ($n exchanges under strace):"
    awk -v n="$n" '$1 ~ /^[0-9.]+$/ && NF >= 5 {printf "    %-16s %8.2f\n", $NF, $4 / n}' "$out/strace.txt" | head -12
  fi
  stop_proxy

  if [ "${CALLGRIND:-0}" = 1 ]; then
    command -v valgrind >/dev/null || { echo "valgrind is missing" >&2; exit 1; }
    start_proxy valgrind --tool=callgrind --callgrind-out-file="$out/cg.%p" -q
    for _ in $(seq "$exchanges"); do printf 'url = "http://%s/%s"\noutput = /dev/null\n' "$origin" "$path"; done >"$out/urls"
    curl -s -x "http://$proxy" -K "$out/urls"
    # vgdb, which callgrind_control talks through, keeps its pipes under the TMPDIR the proxy has.
    TMPDIR="$out/tmp" callgrind_control -z "$proxy_pid" >/dev/null
    curl -s -x "http://$proxy" -K "$out/urls"
    TMPDIR="$out/tmp" callgrind_control -d "$proxy_pid" >/dev/null
    # The dump of what ran since the zeroing is written once the program next runs a little.
    dump="$out/cg.$proxy_pid.1"
    for _ in $(seq 100); do [ -s "$dump" ] && break; sleep 0.2; done
    ir=$(callgrind_annotate "$dump" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
    echo "  instructions per exchange ($path, $exchanges sequential, callgrind): $((ir / exchanges))"
    cp "$dump" "$build/proxy-cost-$path.callgrind.out"
    callgrind_annotate --threshold=100 "$dump" 2>/dev/null | sed -n '1,80p' >"$build/proxy-cost-$path.callgrind.txt"
    echo "  its profile: $build/proxy-cost-$path.callgrind.out (callgrind_annotate, kcachegrind)"
    stop_proxy
  fi
done
