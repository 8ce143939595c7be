#!/usr/bin/env bash
# Per-exchange cost of the intercepted path in figures a busy machine does not move: the proxy's
# instructions, system calls, epoll_wait calls, sends (sendto and sendmsg, both sides) and hops (the
# handlers an exchange passes through the event loops' queues, counted by a uprobe on the scheduler
# in a pass of its own: see place_hop_probe in nginx_origin.sh) per exchange, counted by perf on a
# corvane of its own while our TLS load client (bench/mitm) runs through its CONNECT against nginx
# (or our own TLS origin), the origin's host on the SSL list; beside them the rate through the proxy
# over the rate direct, from two unobserved runs back to back, and the proxy's CPU time per exchange
# over the second of them (user and system, every thread and child, from /proc: see cpu_ticks).
#   bench/mitm_cost.sh [build-dir]
# Environment:
#   LOADS        the loads as "mode:path ..." ("h1:/small h2:/small tunnels:/small h1:/1m h2:/1m")
#   ORIGIN       nginx or ours (nginx)
#   CONNECTIONS  of the load client (16); STREAMS per HTTP/2 connection (16); TUNNEL_WORKERS (8)
#   SECONDS_EACH each measured run (4), after a warm-up of 1 s
#   CORVANE_BIN  the corvane to measure (<build-dir>/desktop/corvane)
#   PROXY_CPUS, LOAD_CPUS, ORIGIN_CPUS  cores for each (taskset's list form; unset: unpinned)
#   PROBES=0     leaves out the uprobe pass (hops)
#   TABLE=short  prints only a row per load: case, exchanges, CPU us, system calls per exchange,
#                req/s through the proxy and direct, and their ratio (bench/exchange_cost.sh)
#   PROFILE=DIR  also samples the proxy's stacks over a run of each load (perf record, 999 Hz) and
#                writes DIR/<mode>-<path>.txt: where its CPU goes, by library and by function (self
#                time) and by function (inclusive); the samples stay in DIR/<mode>-<path>.txt.data
# Needs root (or perf_event_paranoid <= 1) for the system call tracepoints; without perf the
# system calls are counted by strace, over a run of a second.
set -euo pipefail

build=${1:-build}
loads=${LOADS:-"h1:/small h2:/small tunnels:/small h1:/1m h2:/1m"}
origin_kind=${ORIGIN:-nginx}
connections=${CONNECTIONS:-16}
streams=${STREAMS:-16}
tunnel_workers=${TUNNEL_WORKERS:-8}
seconds=${SECONDS_EACH:-4}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
case $build in /*) ;; *) build="$root/$build" ;; esac
corvane=${CORVANE_BIN:-$build/desktop/corvane}
# shellcheck source=nginx_origin.sh
. "$here/nginx_origin.sh"

probes=${PROBES:-1}
table=${TABLE:-full}
profile_dir=${PROFILE:-}
pick_syscall_counter
if [ "$table" != short ] && ! command -v perf >/dev/null; then
  echo "perf is missing: scripts/install-deps.sh installs it" >&2
  exit 1
fi
cmake --build "$build" --target corvane_bench_tls_origin corvane_mitm_load >/dev/null

out=$(mktemp -d)
origin_pid=
nginx_pid=
proxy_pid=
trap 'kill $origin_pid $nginx_pid $proxy_pid 2>/dev/null || true; wait 2>/dev/null || true; remove_hop_probe; rm -rf "$out"' EXIT

make_origin_certs "$out"
[ "$probes" = 1 ] && place_hop_probe "$corvane"

if [ "$origin_kind" = nginx ]; then
  start_nginx_origin "$out/nginx" "$out/leaf.crt" "$out/leaf.key"
  target="localhost:$nginx_tls_port"
else
  $(pinned "${ORIGIN_CPUS:-}") "$build/bench/corvane_bench_tls_origin" "$out/leaf.crt" "$out/leaf.key" 0 2 h2 \
    >"$out/origin-port" &
  origin_pid=$!
  for _ in $(seq 50); do [ -s "$out/origin-port" ] && break; sleep 0.1; done
  target="localhost:$(head -1 "$out/origin-port")"
fi

start_proxy() {
  local home="$out/home"
  rm -rf "$home" "$out/proxy-port"
  data="$home/Library/Application Support/com.halvik.corvane"
  mkdir -p "$data"
  echo '[{"id":"bench","host":"localhost","enabled":true}]' >"$data/ssl_hosts.json"
  env HOME="$home" SSL_CERT_FILE="$out/ca.crt" $(pinned "${PROXY_CPUS:-}") "$corvane" --port 0 --print-port \
    >"$out/proxy-port" 2>"$out/proxy.log" &
  proxy_pid=$!
  wait_for_proxy "$out/proxy-port" "$out/proxy.log"
}
stop_proxy() {
  kill "$proxy_pid" 2>/dev/null || true
  wait "$proxy_pid" 2>/dev/null || true
  proxy_pid=
}
load() {  # mode path seconds [direct]
  local conns=$connections via=(--ca "$out/ca.crt")
  [ "$1" = tunnels ] && conns=$tunnel_workers
  [ -n "${4:-}" ] || via=(--proxy "$proxy" --ca "$data/certs/quorlin-ca.crt")
  $(pinned "${LOAD_CPUS:-}") "$build/bench/corvane_mitm_load" --mode "$1" --target "$target" --path "$2" \
    --connections "$conns" --streams "$streams" --seconds "$3" "${via[@]}"
}
requests_of() { awk '{for (i = 1; i < NF; i++) if ($(i + 1) == "requests") print $i}' "$1"; }
rate_of() { awk '{for (i = 1; i < NF; i++) if ($(i + 1) == "req/s") print $i}' "$1"; }
measure() {  # events mode path -> $out/perf.csv, $n
  perf stat -x, -o "$out/perf.csv" -e "$1" -p "$proxy_pid" &
  perf_pid=$!
  sleep 0.5
  load "$2" "$3" "$seconds" >"$out/load.txt"
  kill -INT "$perf_pid"
  wait "$perf_pid" 2>/dev/null || true
  n=$(requests_of "$out/load.txt")
}

events=instructions,raw_syscalls:sys_enter,syscalls:sys_enter_epoll_wait
events+=,syscalls:sys_enter_sendto,syscalls:sys_enter_sendmsg
if [ "$table" != short ]; then
  echo "origin $origin_kind, proxy cores ${PROXY_CPUS:-all}, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  printf "%-14s %8s %8s %6s %9s %10s %12s %11s %11s %8s %8s %8s\n" load direct proxy ratio exchanges "cpu us/ex" \
    instr/ex syscalls/ex epoll_wt/ex sends/ex hops/ex peak
fi
for l in $loads; do
  mode=${l%%:*}
  path=${l#*:}
  load "$mode" "$path" "$seconds" direct >"$out/direct.txt"
  start_proxy
  load "$mode" "$path" 1 >/dev/null
  # The rate through the proxy with nothing attached to it, right after the direct one, and the
  # proxy's CPU time over it.
  ticks_before=$(cpu_ticks "$proxy_pid")
  load "$mode" "$path" "$seconds" >"$out/through.txt"
  ticks=$(($(cpu_ticks "$proxy_pid") - ticks_before))
  n_main=$(requests_of "$out/through.txt")
  cpu_ex=$(per_exchange "$ticks" "$n_main")
  d=$(rate_of "$out/direct.txt")
  p=$(rate_of "$out/through.txt")
  ratio=$(awk -v d="$d" -v p="$p" 'BEGIN {printf "%.2f", (d > 0 ? p / d : 0)}')
  if [ "$table" = short ]; then
    short=$seconds
    [ "$syscall_tool" = strace ] && short=1
    count_syscalls "$proxy_pid" load "$mode" "$path" "$short" >"$out/load.txt"
    n=$(requests_of "$out/load.txt")
    printf "%-22s %10d %10s %11s %9s %9s %6s\n" "$mode:$path" "$n_main" "$cpu_ex" \
      "$(awk -v s="$syscalls" -v n="$n" 'BEGIN {printf "%.2f", (n > 0 ? s / n : 0)}')" "$p" "$d" "$ratio"
    stop_proxy
    continue
  fi
  measure "$events" "$mode" "$path"
  read -r ins_ex sys_ex wait_ex send_ex < <(awk -F, -v n="$n" '
    $3 ~ /^instructions/ {ins = $1} $3 == "raw_syscalls:sys_enter" {sys = $1}
    $3 == "syscalls:sys_enter_epoll_wait" {w = $1} $3 ~ /sys_enter_send/ {send += $1}
    END {printf "%.0f %.2f %.2f %.2f\n", ins / n, sys / n, w / n, send / n}' \
    "$out/perf.csv")
  hops_ex=-
  if [ -n "$hop_event" ]; then
    measure "$hop_event" "$mode" "$path"
    hops_ex=$(awk -F, -v n="$n" -v hop="$hop_event" '$3 == hop {printf "%.2f", $1 / n}' "$out/perf.csv")
  fi
  if [ -n "$profile_dir" ]; then
    profile_proxy "$proxy_pid" "$profile_dir/$mode-${path#/}.txt" load "$mode" "$path" "$seconds"
  fi
  peak "$proxy_pid"
  printf "%-14s %8s %8s %6s %9d %10s %12s %11s %11s %8s %8s %8s\n" "$mode:$path" "$d" "$p" "$ratio" "$n_main" \
    "$cpu_ex" "$ins_ex" "$sys_ex" "$wait_ex" "$send_ex" "$hops_ex" "${peak_now// /}"
  stop_proxy
done
