#!/usr/bin/env bash
# Per-exchange cost of the intercepted path in figures a busy machine does not move: the proxy's CPU
# time, instructions, system calls and sends (sendto and sendmsg, both sides) per exchange, counted
# by perf on a corvane of its own while our TLS load client (bench/mitm) runs through its CONNECT
# against nginx (or our own TLS origin), the origin's host on the SSL list.
#   bench/mitm_cost.sh [build-dir]
# Environment:
#   LOADS        the loads as "mode:path ..." ("h1:/small h2:/small h1:/1m h2:/1m")
#   ORIGIN       nginx or ours (nginx)
#   CONNECTIONS  of the load client (16); STREAMS per HTTP/2 connection (16)
#   SECONDS_EACH each measured run (4), after a warm-up of 1 s
#   CORVANE_BIN  the corvane to measure (<build-dir>/desktop/corvane)
#   PROXY_CPUS, LOAD_CPUS, ORIGIN_CPUS  cores for each (taskset's list form; unset: unpinned)
# Needs root (or perf_event_paranoid <= 1) for the system call tracepoints.
set -euo pipefail

build=${1:-build}
loads=${LOADS:-"h1:/small h2:/small h1:/1m h2:/1m"}
origin_kind=${ORIGIN:-nginx}
connections=${CONNECTIONS:-16}
streams=${STREAMS:-16}
seconds=${SECONDS_EACH:-4}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
case $build in /*) ;; *) build="$root/$build" ;; esac
corvane=${CORVANE_BIN:-$build/desktop/corvane}
# shellcheck source=nginx_origin.sh
. "$here/nginx_origin.sh"

command -v perf >/dev/null || { echo "perf is missing: scripts/install-deps.sh installs it" >&2; exit 1; }
cmake --build "$build" --target corvane_bench_tls_origin corvane_mitm_load >/dev/null

out=$(mktemp -d)
origin_pid=
nginx_pid=
proxy_pid=
trap 'kill $origin_pid $nginx_pid $proxy_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$out"' EXIT

make_origin_certs "$out"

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
load() {  # mode path seconds
  $(pinned "${LOAD_CPUS:-}") "$build/bench/corvane_mitm_load" --mode "$1" --target "$target" --path "$2" \
    --connections "$connections" --streams "$streams" --seconds "$3" --proxy "$proxy" \
    --ca "$data/certs/quorlin-ca.crt"
}

events=task-clock,instructions,raw_syscalls:sys_enter,syscalls:sys_enter_sendto,syscalls:sys_enter_sendmsg
printf "%-10s %10s %12s %14s %12s %10s %9s\n" load exchanges "cpu us/ex" "instr/ex" "syscalls/ex" "sends/ex" peak
for l in $loads; do
  mode=${l%%:*}
  path=${l#*:}
  start_proxy
  load "$mode" "$path" 1 >/dev/null
  perf stat -x, -o "$out/perf.csv" -e "$events" -p "$proxy_pid" &
  perf_pid=$!
  sleep 0.5
  load "$mode" "$path" "$seconds" >"$out/load.txt"
  kill -INT "$perf_pid"
  wait "$perf_pid" 2>/dev/null || true
  n=$(awk '{for (i = 1; i < NF; i++) if ($(i + 1) == "requests") print $i}' "$out/load.txt")
  peak "$proxy_pid"
  awk -F, -v n="$n" -v l="$mode:$path" -v p="$peak_now" '
    $3 == "task-clock" {cpu = $1} $3 ~ /^instructions/ {ins = $1} $3 == "raw_syscalls:sys_enter" {sys = $1}
    $3 ~ /sys_enter_send/ {send += $1}
    END {printf "%-10s %10d %12.1f %14.0f %12.2f %10.2f %9s\n", l, n, cpu * 1000 / n, ins / n, sys / n, send / n, p}' \
    "$out/perf.csv"
  stop_proxy
done
