#!/usr/bin/env bash
# Per-exchange cost of the plain HTTP path in figures a busy machine does not move: allocations
# (malloc, calloc and realloc calls, counted by uprobes), system calls, epoll_wait calls, hops (the
# handlers an exchange passes through the event loops' queues, counted by a uprobe on the
# scheduler: see place_hop_probe in nginx_origin.sh), measured with perf on a corvane of its own
# while wrk drives a fixed number of connections; beside them the rate through the proxy over the
# rate direct, from two unobserved runs back to back, and the proxy's CPU time per exchange over the
# second of them (user and system, every thread and child, from /proc: see cpu_ticks). With CALLGRIND=1
# also instructions per exchange and the functions that cost most, from a run under callgrind (a
# machine without hardware counters gives perf no instruction count).
#   bench/proxy_cost.sh [build-dir]
# Environment:
#   PATHS        origin paths to measure ("small 1m")
#   ORIGIN       nginx or ours (nginx)
#   CONNS        wrk connections (64)
#   DURATION     each wrk run (4s)
#   PROXY_CPUS, LOAD_CPUS, ORIGIN_CPUS  cores for each (taskset's list form; unset: unpinned)
#   CALLGRIND=1  also the callgrind run: EXCHANGES sequential requests per path (2000; EXCHANGES_1M,
#                200, for 1m), after as many to warm up, its profile kept as
#                <CALLGRIND_DIR>/proxy-cost-<path>.callgrind.out (CALLGRIND_DIR: the build folder)
#   STRACE=1     also the system calls by name, from `strace -c -f` over one wrk run per path
#   PROBES=0     leaves out the uprobe pass (allocations and hops)
#   PROFILE=DIR  also samples the proxy's stacks over a wrk run of each path (perf record, 999 Hz)
#                and writes DIR/plain-<path>.txt: where its CPU goes, by library and by function;
#                the samples stay in DIR/plain-<path>.txt.data
#   CLOSE=1      every request on a connection of its own (Connection: close, direct runs too): the
#                cost of a new local client's connection, its accept and lookup, comes with each
#   TABLE=short  prints only a row per path: case, exchanges, CPU us, system calls per exchange,
#                req/s through the proxy and direct, and their ratio (bench/exchange_cost.sh)
#   CORVANE_BIN  the corvane to measure (<build-dir>/desktop/corvane)
# Needs root (or perf_event_paranoid <= 1) for the uprobes and the syscall tracepoints; without
# perf the system calls are counted by strace, over a run of a second.
set -euo pipefail

build=${1:-build}
paths=${PATHS:-"small 1m"}
conns=${CONNS:-64}
origin_kind=${ORIGIN:-nginx}
duration=${DURATION:-4s}
exchanges=${EXCHANGES:-2000}
large_exchanges=${EXCHANGES_1M:-200}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
case $build in /*) ;; *) build="$root/$build" ;; esac
corvane=${CORVANE_BIN:-$build/desktop/corvane}
# shellcheck source=nginx_origin.sh
. "$here/nginx_origin.sh"

probes=${PROBES:-1}
table=${TABLE:-full}
needed="wrk curl"
[ "$table" = short ] || needed+=" perf"
pick_syscall_counter
for tool in $needed; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/install-deps.sh installs it" >&2; exit 1; }
done
if [ -z "${CORVANE_BIN:-}" ]; then
  cmake --build "$build" --target corvane corvane_bench_origin >/dev/null
else
  cmake --build "$build" --target corvane_bench_origin >/dev/null
fi

# Allocations are counted in libc's allocator; a binary that links another one (jemalloc) calls
# libc's only for what that one leaves alone, so its column shows "-" rather than that count.
count_allocs=$probes
if ldd "$corvane" | grep -q libjemalloc; then count_allocs=0; fi
if [ "$count_allocs" = 1 ]; then
  libc=$(ldd "$corvane" | awk '/libc\.so/ {print $3}')
  for fn in malloc calloc realloc; do
    perf probe -l 2>/dev/null | grep -q "probe_libc:$fn " || perf probe -q -x "$libc" "$fn" >/dev/null 2>&1 || {
      echo "cannot place a uprobe on $fn in $libc (root needed)" >&2
      exit 1
    }
  done
fi

base=/var/tmp
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
out=$(mktemp -d -p "$base" corvane-proxy-cost.XXXXXX)
origin_pid=
proxy_pid=
nginx_pid=
trap 'kill $origin_pid $nginx_pid $proxy_pid 2>/dev/null || true; wait 2>/dev/null || true; remove_hop_probe; rm -rf "$out"' EXIT
if [ "$origin_kind" = nginx ]; then
  make_origin_certs "$out"
  start_nginx_origin "$out/nginx" "$out/leaf.crt" "$out/leaf.key" || exit 1
  origin="127.0.0.1:$nginx_http_port"
else
  $(pinned "${ORIGIN_CPUS:-}") "$build/bench/corvane_bench_origin" 0 2 >"$out/origin-port" &
  origin_pid=$!
  for _ in $(seq 50); do [ -s "$out/origin-port" ] && break; sleep 0.1; done
  origin="127.0.0.1:$(head -1 "$out/origin-port")"
fi
[ "$probes" = 1 ] && place_hop_probe "$corvane"
cat >"$out/absolute.lua" <<LUA
wrk.path = "http://$origin" .. wrk.path
LUA

start_proxy() {  # [wrapper...]
  rm -rf "$out/home" "$out/tmp" "$out/proxy-port"
  mkdir -p "$out/home" "$out/tmp"
  env ${SPDLOG_LEVEL:+SPDLOG_LEVEL=$SPDLOG_LEVEL} HOME="$out/home" TMPDIR="$out/tmp" \
    $(pinned "${PROXY_CPUS:-}") "$@" "$corvane" --port 0 --print-port >"$out/proxy-port" 2>"$out/proxy.log" &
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

close_header=()
[ "${CLOSE:-0}" = 1 ] && close_header=(-H "Connection: close")
load() {  # seconds target [wrk options...]
  local seconds=$1 target=$2
  shift 2
  $(pinned "${LOAD_CPUS:-}") wrk -t2 -c"$conns" -d"$seconds" "${close_header[@]}" "$@" "$target"
}
rate_of() { awk '/Requests\/sec/ {printf "%.0f", $2}' "$1"; }

# Instructions per exchange of $path, from a proxy of its own under callgrind: sequential requests
# on one connection after as many to warm up. Prints a line; keeps the profile in CALLGRIND_DIR.
count_instructions() {
  command -v valgrind >/dev/null || { echo "valgrind is missing" >&2; exit 1; }
  local dump ir name=${path//\//-} n=$exchanges profiles=${CALLGRIND_DIR:-$build}
  if [ "$path" = 1m ]; then n=$large_exchanges; fi
  mkdir -p "$profiles"
  start_proxy valgrind --tool=callgrind --callgrind-out-file="$out/cg.%p" -q
  for _ in $(seq "$n"); do printf 'url = "http://%s/%s"\noutput = /dev/null\n' "$origin" "$path"; done >"$out/urls"
  curl -s -x "http://$proxy" -K "$out/urls"
  # vgdb, which callgrind_control talks through, keeps its pipes under the TMPDIR the proxy has.
  TMPDIR="$out/tmp" callgrind_control -z "$proxy_pid" >/dev/null
  curl -s -x "http://$proxy" -K "$out/urls"
  TMPDIR="$out/tmp" callgrind_control -d "$proxy_pid" >/dev/null
  # The dump of what ran since the zeroing is written once the program next runs a little.
  dump="$out/cg.$proxy_pid.1"
  for _ in $(seq 100); do [ -s "$dump" ] && break; sleep 0.2; done
  ir=$(callgrind_annotate "$dump" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  if [ "$table" = short ]; then
    printf "%-22s %10d %10s  instructions an exchange, callgrind\n" "plain:/$path" "$n" "$((ir / n))"
  else
    echo "  instructions per exchange ($path, $n sequential, callgrind): $((ir / n))"
  fi
  cp "$dump" "$profiles/proxy-cost-$name.callgrind.out"
  callgrind_annotate --threshold=100 "$dump" 2>/dev/null | sed -n '1,80p' >"$profiles/proxy-cost-$name.callgrind.txt"
  [ "$table" = short ] || echo "  its profile: $profiles/proxy-cost-$name.callgrind.out (callgrind_annotate, kcachegrind)"
  stop_proxy
}

if [ "$table" != short ]; then
  echo "origin $origin_kind, $conns connections, proxy cores ${PROXY_CPUS:-all}, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  printf "%-6s %9s %9s %6s %10s %11s %11s %8s %8s %10s %10s %8s\n" path direct proxy ratio exchanges syscalls/ex \
    epoll_wt/ex hops/ex dials/ex allocs/ex "cpu us/ex" peak
fi
for path in $paths; do
  load "$duration" "http://$origin/$path" >"$out/direct.txt"
  start_proxy
  load 1s "http://$proxy/$path" -s "$out/absolute.lua" >/dev/null  # warm-up
  # The rate through the proxy with nothing attached to it, right after the direct one, and the
  # proxy's CPU time over it.
  ticks_before=$(cpu_ticks "$proxy_pid")
  load "$duration" "http://$proxy/$path" -s "$out/absolute.lua" >"$out/through.txt"
  ticks=$(($(cpu_ticks "$proxy_pid") - ticks_before))
  n_through=$(requests_of "$out/through.txt")
  cpu_ex=$(per_exchange "$ticks" "$n_through")
  ratio=$(awk -v d="$(rate_of "$out/direct.txt")" -v p="$(rate_of "$out/through.txt")" \
    'BEGIN {printf "%.2f", (d > 0 ? p / d : 0)}')
  if [ -n "${PROFILE:-}" ]; then
    profile_proxy "$proxy_pid" "$PROFILE/plain-${path//\//-}.txt" load "$duration" "http://$proxy/$path" \
      -s "$out/absolute.lua"
  fi
  if [ "$table" = short ]; then
    seconds=$duration
    [ "$syscall_tool" = strace ] && seconds=1s
    count_syscalls "$proxy_pid" load "$seconds" "http://$proxy/$path" -s "$out/absolute.lua" >"$out/wrk.txt"
    n=$(requests_of "$out/wrk.txt")
    printf "%-22s %10d %10s %11s %9s %9s %6s\n" "plain:/$path${close_header:+ (close)}" "$n_through" "$cpu_ex" \
      "$(awk -v s="$syscalls" -v n="$n" 'BEGIN {printf "%.2f", (n > 0 ? s / n : 0)}')" \
      "$(rate_of "$out/through.txt")" "$(rate_of "$out/direct.txt")" "$ratio"
    stop_proxy
    if [ "${CALLGRIND:-0}" = 1 ]; then count_instructions; fi
    continue
  fi
  # Two passes: a uprobe costs each allocation and each hop a trap, which would swell the CPU figure.
  measure() {  # events -> $out/perf.csv, $n
    perf stat -x, -o "$out/perf.csv" -e "$1" -p "$proxy_pid" &
    perf_pid=$!
    sleep 0.5
    load "$duration" "http://$proxy/$path" -s "$out/absolute.lua" >"$out/wrk.txt"
    kill -INT "$perf_pid"
    wait "$perf_pid" 2>/dev/null || true
    n=$(requests_of "$out/wrk.txt")
  }
  # Fresh origin connections show as connect calls.
  measure raw_syscalls:sys_enter,syscalls:sys_enter_epoll_wait,syscalls:sys_enter_connect
  read -r sys_ex wait_ex dials_ex < <(awk -F, -v n="$n" '
    $3 == "raw_syscalls:sys_enter" {sys = $1} $3 == "syscalls:sys_enter_epoll_wait" {w = $1}
    $3 == "syscalls:sys_enter_connect" {c = $1}
    END {printf "%.2f %.2f %.3f\n", sys / n, w / n, c / n}' "$out/perf.csv")
  allocs_ex=-
  hops_ex=-
  if [ "$probes" = 1 ]; then
    events=${hop_event}
    [ "$count_allocs" = 1 ] && events="probe_libc:malloc,probe_libc:calloc,probe_libc:realloc${hop_event:+,$hop_event}"
    if [ -n "$events" ]; then
      measure "$events"
      read -r allocs_ex hops_ex < <(awk -F, -v n="$n" -v hop="$hop_event" -v count="$count_allocs" \
        '$3 ~ /probe_libc/ {al += $1} hop != "" && $3 == hop {h = $1}
        END {printf "%s %s\n", count == 1 ? sprintf("%.1f", al / n) : "-", hop != "" ? sprintf("%.2f", h / n) : "-"}' \
        "$out/perf.csv")
    fi
  fi
  peak "$proxy_pid"
  printf "%-6s %9s %9s %6s %10d %11s %11s %8s %8s %10s %10s %8s\n" "$path" "$(rate_of "$out/direct.txt")" \
    "$(rate_of "$out/through.txt")" "$ratio" "$n_through" "$sys_ex" "$wait_ex" "$hops_ex" "$dials_ex" "$allocs_ex" \
    "$cpu_ex" "${peak_now// /}"
  if [ "${STRACE:-0}" = 1 ]; then
    strace -c -f -q -o "$out/strace.txt" -p "$proxy_pid" &
    strace_pid=$!
    sleep 0.5
    load "$duration" "http://$proxy/$path" -s "$out/absolute.lua" >"$out/wrk.txt"
    kill -INT "$strace_pid"
    wait "$strace_pid" 2>/dev/null || true
    n=$(requests_of "$out/wrk.txt")
    echo "  system calls per exchange by name ($n exchanges under strace):"
    awk -v n="$n" '$1 ~ /^[0-9.]+$/ && NF >= 5 {printf "    %-16s %8.2f\n", $NF, $4 / n}' "$out/strace.txt" | head -12
  fi
  stop_proxy
  if [ "${CALLGRIND:-0}" = 1 ]; then count_instructions; fi
done
