#!/usr/bin/env bash
# Rule-count benchmark: imports scenario bundles of many block rules (one host each, so a request to
# any other host is checked against every one of them) into a corvane of its own over MCP, and
# prints for each: the file's size, the import's answer, the proxy's resident memory before the
# import (MB), its peak during the import above that (and that peak over the file's size), its
# resident memory after the import (what the imported rules keep) and the peak above that over the
# file's size (what the import itself held), the median time of a plain GET through the proxy with
# the scenario active against the same GET before, and the time a fresh start with the rules takes to
# answer its first request. Everything stays on 127.0.0.1.
#   bench/bundle_rules_bench.sh [build-dir]
# Environment:
#   RULES        rule counts to import, one fresh proxy each ("450000 10000": the 112 MB bundle, then
#                one at the engine's limit)
#   REQUESTS     GETs timed before and after each import (200)
#   CORVANE_BIN  the corvane to measure (<build-dir>/desktop/corvane)
#   BUILD        0 uses the programs as they are built (1: builds them first)
set -euo pipefail

build=${1:-build}
rule_counts=${RULES:-"450000 10000"}
requests=${REQUESTS:-200}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
case $build in /*) ;; *) build="$root/$build" ;; esac
corvane=${CORVANE_BIN:-$build/desktop/corvane}
bridge=$build/desktop/corvane-mcp

for tool in curl jq; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/install-deps.sh installs it" >&2; exit 1; }
done
targets="corvane-mcp corvane_bench_origin corvane_bundle_maker"
[ -n "${CORVANE_BIN:-}" ] || targets="corvane $targets"
# shellcheck disable=SC2086
[ "${BUILD:-1}" = 0 ] || cmake --build "$build" --target $targets >/dev/null

base=/var/tmp
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
# Short: the MCP socket's path under it must fit a Unix socket address.
out=$(mktemp -d -p "$base" cbrb.XXXXXX)
origin_pid=
proxy_pid=
mcp_pid=
stop_proxy() {
  if [ -n "$mcp_pid" ]; then
    exec 3>&- 4<&- || true
    kill "$mcp_pid" 2>/dev/null || true
    wait "$mcp_pid" 2>/dev/null || true
    mcp_pid=
  fi
  if [ -n "$proxy_pid" ]; then
    kill "$proxy_pid" 2>/dev/null || true
    wait "$proxy_pid" 2>/dev/null || true
    proxy_pid=
  fi
}
stop_all() {
  stop_proxy
  [ -z "$origin_pid" ] || kill "$origin_pid" 2>/dev/null || true
  rm -rf "$out"
}
trap stop_all EXIT

"$build/bench/corvane_bench_origin" 0 2 >"$out/origin-port" &
origin_pid=$!
for _ in $(seq 50); do [ -s "$out/origin-port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(head -1 "$out/origin-port")/small"

status_kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

# Starts the proxy on the data of $out/home; sets proxy_pid and proxy, and start_ms: from the start
# to the first answered request.
start_proxy() {
  local t0 port=
  t0=$(date +%s%N)
  : >"$out/proxy-port"
  HOME="$out/home" SPDLOG_LEVEL=${SPDLOG_LEVEL:-warn} NO_COLOR=1 "$corvane" --port 0 --print-port \
    >"$out/proxy-port" 2>>"$out/proxy.log" &
  proxy_pid=$!
  for _ in $(seq 1200); do
    port=$(grep -m1 -E '^[0-9]+$' "$out/proxy-port" 2>/dev/null || true)
    [ -n "$port" ] && break
    kill -0 "$proxy_pid" 2>/dev/null || { echo "corvane stopped at start; its log:" >&2; cat "$out/proxy.log" >&2; exit 1; }
    sleep 0.05
  done
  proxy="127.0.0.1:$port"
  until curl -s -o /dev/null --max-time 5 -x "http://$proxy" "$url"; do sleep 0.02; done
  start_ms=$((($(date +%s%N) - t0) / 1000000))
}

# shellcheck source=bench/mcp_session.sh
. "$here/mcp_session.sh"

# The median of $requests sequential GETs through the proxy, in milliseconds.
median_get_ms() {
  local args=()
  for _ in $(seq "$requests"); do args+=(-o /dev/null "$url"); done
  curl -s -x "http://$proxy" -w '%{time_total}\n' "${args[@]}" | sort -n |
    awk '{v[NR] = $1} END {printf "%.2f", v[int((NR + 1) / 2)] * 1000}'
}

printf "%8s %8s %-8s %10s %14s %10s %10s %15s %8s %10s %9s\n" rules "file MB" import "RSS before" "peak above MB" \
  "peak/file" "RSS after" "(peak-after)/file" "GET ms" "GET before" "start ms"
for n in $rule_counts; do
  rm -rf "$out/home" "$out/proxy.log" "$out/mcp.log"
  data_dir="$out/home/Library/Application Support/com.halvik.corvane"
  mkdir -p "$data_dir"
  echo '{"enabled": true}' >"$data_dir/mcp_settings.json"
  bundle="$out/rules-$n.corvane-scenario.json"
  bytes=$("$build/bench/corvane_bundle_maker" "$bundle" "$n")

  start_proxy
  mcp_open "$out/home" bundle-rules-bench
  workspace=$(mcp_call corvane_workspaces_list '{}' | jq -r '.activeWorkspaceId')
  before_ms=$(median_get_ms)
  sleep 2  # freed pages go back before the baseline is taken
  rss_before=$(status_kib "$proxy_pid" VmRSS)
  echo 5 >"/proc/$proxy_pid/clear_refs"  # restarts VmHWM from the current resident size
  answer=$(mcp_call corvane_scenarios_import "$(jq -cn --arg w "$workspace" --arg p "$bundle" '{workspaceId: $w, path: $p}')")
  peak=$(status_kib "$proxy_pid" VmHWM)
  if [ "$(jq -r '.success' <<<"$answer")" = true ]; then
    result=imported
    scenario=$(jq -r '.scenarioId' <<<"$answer")
    mcp_call corvane_scenarios_activate "$(jq -cn --arg w "$workspace" --arg s "$scenario" '{workspaceId: $w, scenarioId: $s}')" >/dev/null
  else
    result=refused
    echo "  $n rules: $(jq -r '.error' <<<"$answer")" >>"$out/refusals"
  fi
  sleep 2
  rss_after=$(status_kib "$proxy_pid" VmRSS)
  after_ms=$(median_get_ms)
  stop_proxy
  start_proxy
  stop_proxy

  above=$((peak - rss_before))
  ratio() { awk -v a="$1" -v b="$bytes" 'BEGIN {print a * 1024 / b}'; }
  printf "%8s %8.1f %-8s %10s %14s %10.2f %10s %15.2f %8s %10s %9s\n" "$n" "$(awk -v b="$bytes" 'BEGIN {print b / 1e6}')" \
    "$result" "$(mib "$rss_before")" "$(mib "$above")" "$(ratio "$above")" "$(mib "$rss_after")" \
    "$(ratio $((peak - rss_after)))" "$after_ms" "$before_ms" "$start_ms"
done
[ ! -s "$out/refusals" ] || { echo "refusals:"; cat "$out/refusals"; }
