#!/usr/bin/env bash
# What one long block rule costs other clients: a corvane of its own holds one block rule, LONG
# clients send 64 KiB URLs that the rule is matched against (and does not block) as fast as they are
# answered, and short GETs from another client are timed meanwhile. Every client keeps one
# connection for all its requests, so the figures hold the matching and not the lookup of the
# process behind each new local connection. Printed per rule: how the rule was taken, the short
# GETs' median and longest time, the long requests answered and the proxy's CPU time per long
# request.
#   bench/glob_cost.sh [build-dir]
# Environment:
#   RULES        which rules to try ("none refused longest"): "none" is no long rule at all, the
#                proxy's own cost of the long requests; "refused" is the 200,000-token rule of the
#                report, "*a" repeated, which the rule file loader refuses; "longest" is a rule as long
#                as the limit allows, "*" and "?" to the end and then "c*", whose long part is sought
#                through the whole URL in vain (the costliest shape for the matcher)
#   LONG         clients sending long URLs at once (16)
#   SHORT        short GETs timed, 20 a second (40)
#   CORVANE_BIN  the corvane to measure (<build-dir>/desktop/corvane)
#   ORIGIN_BIN   the origin (<build-dir>/bench/corvane_bench_origin)
#   PORT         the proxy's port (20410)
# Figures on the 16-core machine under a load average of 20 to 27 (other builds running), short GETs'
# median / longest in ms, two runs each:
#   rule      cc5365e (before)                     after
#   none      -                                    7.1 / 40.4, 11.8 / 49.3
#   refused   (taken then: 17 s of CPU per match)  11.6 / 43.4, 13.8 / 48.2 (refused at load)
#   longest   2691 / 10026, 3551 / 10726           25.7 / 84.9, 14.4 / 46.3
set -euo pipefail

build=${1:-build}
rules=${RULES:-"none refused longest"}
long_clients=${LONG:-16}
short_count=${SHORT:-40}
port=${PORT:-20410}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
case $build in /*) ;; *) build="$root/$build" ;; esac
corvane=${CORVANE_BIN:-$build/desktop/corvane}
origin_bin=${ORIGIN_BIN:-$build/bench/corvane_bench_origin}
command -v curl >/dev/null || { echo "curl is missing: scripts/install-deps.sh installs it" >&2; exit 1; }
[ -x "$corvane" ] && [ -x "$origin_bin" ] || { echo "build corvane and corvane_bench_origin first" >&2; exit 1; }

out=$(mktemp -d)
origin_pid=
proxy_pid=
load_pids=()
stop_load() {
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${load_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  load_pids=()
}
stop_proxy() {
  [ -n "$proxy_pid" ] || return 0
  kill -TERM "$proxy_pid" 2>/dev/null || true
  wait "$proxy_pid" 2>/dev/null || true
  proxy_pid=
}
trap 'stop_load; stop_proxy; kill $origin_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$out"' EXIT

"$origin_bin" 0 2 >"$out/origin-port" &
origin_pid=$!
for _ in $(seq 50); do [ -s "$out/origin-port" ] && break; sleep 0.1; done
origin="127.0.0.1:$(head -1 "$out/origin-port")"

start_proxy() {
  HOME="$out/home" "$corvane" --port "$port" --print-port >"$out/proxy-port" 2>>"$out/proxy.log" &
  proxy_pid=$!
  for _ in $(seq 600); do [ -s "$out/proxy-port" ] && break; sleep 0.1; done
  [ -s "$out/proxy-port" ] || { echo "the proxy did not start:" >&2; cat "$out/proxy.log" >&2; exit 1; }
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$proxy_pid/stat"; }

long_url="http://$origin/small?c"
while [ ${#long_url} -lt 65535 ]; do long_url="${long_url}aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"; done
long_url=${long_url:0:65535}b
for _ in $(seq 20); do printf 'url = "%s"\noutput = /dev/null\n' "$long_url"; done >"$out/long.cfg"
for _ in $(seq "$short_count"); do printf 'url = "http://%s/small"\noutput = /dev/null\n' "$origin"; done >"$out/short.cfg"

printf "%-8s %-44s %9s %9s %6s %12s\n" rule taken "median ms" "max ms" long "cpu ms/long"
for rule in $rules; do
  case $rule in
    none) pattern="" ;;
    refused) pattern=$(printf '*a%.0s' $(seq 100000)) ;;
    longest) pattern="*$(printf '?%.0s' $(seq 8189))c*" ;;
    *) echo "unknown rule: $rule" >&2; exit 1 ;;
  esac
  # A first start makes the home and its workspace; the rule and the switch go into its files.
  rm -rf "$out/home" "$out/proxy-port" "$out/proxy.log"
  start_proxy
  stop_proxy
  data="$out/home/Library/Application Support/com.halvik.corvane"
  workspace=$(sed -n 's/.*"activeId": *"\([^"]*\)".*/\1/p' "$data/workspaces.json")
  # Without a scenario registry the next start makes one from the switches and rules on disk.
  rm -f "$data/workspaces/$workspace/scenarios.json"
  printf '{"mapLocalEnabled":false,"breakpointsEnabled":false,"blockListEnabled":true,"networkConditioningEnabled":false,"scriptingEnabled":false}' \
    >"$data/workspaces/$workspace/tools_enabled.json"
  probe_rule='{"id":"probe","name":"probe","urlPattern":"*/blocked-probe","enabled":true}'
  if [ -n "$pattern" ]; then
    printf '[{"id":"long","name":"long","urlPattern":"%s","enabled":true},%s]' "$pattern" "$probe_rule"
  else
    printf '[%s]' "$probe_rule"
  fi >"$data/workspaces/$workspace/block_rules.json"
  rm -f "$out/proxy-port"
  start_proxy
  # The probe rule shows that the block list is on; the long rule is in place or was refused.
  probe=$(curl -s -o /dev/null -w '%{http_code}' -x "127.0.0.1:$port" "http://$origin/blocked-probe" || true)
  if grep -q "URL pattern must be at most" "$out/proxy.log"; then
    taken=$(grep -o "URL pattern must be at most [0-9]* bytes, got [0-9]*" "$out/proxy.log" | head -1)
  elif [ -n "$pattern" ]; then
    taken="in place (${#pattern} bytes)"
  else
    taken="no long rule"
  fi
  [ "$probe" = 200 ] && taken="$taken; BLOCK LIST OFF"

  for _ in $(seq "$long_clients"); do
    (while :; do curl -s -x "127.0.0.1:$port" -K "$out/long.cfg" >/dev/null || true; done) &
    load_pids+=($!)
  done
  sleep 1
  ticks_before=$(cpu_ticks)
  : >"$out/long-count"
  (while :; do curl -s -x "127.0.0.1:$port" -K "$out/long.cfg" -w 'x\n' >>"$out/long-count" || true; done) &
  load_pids+=($!)
  curl -s --rate 20/s -x "127.0.0.1:$port" -K "$out/short.cfg" -w '%{time_total}\n' >"$out/short.txt"
  ticks_after=$(cpu_ticks)
  stop_load
  stop_proxy
  longs=$(wc -l <"$out/long-count")
  # The counted client is one of LONG + 1 alike: the proxy's CPU is shared out over all of them.
  ticks_per_second=$(getconf CLK_TCK)
  # The first short GET opens its connection.
  read -r median longest < <(tail -n +2 "$out/short.txt" | sort -n | awk '{v[NR] = $1} END {printf "%.1f %.1f\n", v[int((NR + 1) / 2)] * 1000, v[NR] * 1000}')
  cpu=$(awk -v t=$((ticks_after - ticks_before)) -v hz="$ticks_per_second" -v n="$longs" -v c="$long_clients" \
    'BEGIN {if (n == 0) print "-"; else printf "%.2f", t * 1000 / hz / (n * (c + 1))}')
  printf "%-8s %-44s %9s %9s %6s %12s\n" "$rule" "$taken" "$median" "$longest" "$longs" "$cpu"
done
