#!/usr/bin/env bash
# Head memory benchmark: EXCHANGES requests (10,000 unless set), each with a URL of URL_KIB KiB (64)
# and HEADER_KIB KiB of headers (60, in 1 KiB header lines), through a corvane of its own (a
# throw-away HOME and spool folder) to a local origin answering 13 bytes, so the store keeps 10,000
# large heads; then the readers over MCP, each call's own peak: `corvane_requests_list` with limit 1
# (at offsets 0, 5,000 and 9,990), with limit 200 and with a URL filter, the unmatched endpoints
# (with Map Local off, then on), and a traffic session made of the captured requests (the sessions'
# save); then SMALL exchanges (10,000) with plain heads push them out. Then a fresh corvane records
# the same large exchanges into a traffic session as they come, and the session must end up holding
# every one. Prints the proxy's peak resident memory (VmHWM) of each phase against the bound (the
# body budget plus 128 MiB) and the spool folder's size (where the large heads went). Everything
# stays on 127.0.0.1; exits non-zero when an answer was not 200, a peak passed the bound, the
# unmatched endpoints left out a request or the recording lost an exchange.
#   bench/head_memory_bench.sh [build-dir]
# Environment:
#   EXCHANGES    large exchanges (10000)
#   SMALL        small exchanges after them (10000; 0 leaves the phase out)
#   PLAIN        0 leaves out the first corvane (the large exchanges, the readers and the small ones)
#   READERS      1 runs the MCP readers after the large exchanges (1)
#   RECORD       1 runs the recording (1)
#   SPOOL_MIB    with a number, the spool lies on a tmpfs of that size (mounted for the run; root
#                only), which fills, so the heads past it stay in memory: then only the readers' own
#                peaks above the phase's are checked, not the bound
#   URL_KIB      the URL's size (64)
#   HEADER_KIB   the headers' size (60; at most 99, one header line a KiB)
#   PARALLEL     transfers at once (4)
#   RECORD_PARALLEL  transfers at once while recording (16)
#   SLOW_WRITES  while recording, a connection of the bench's own holds the session database's write
#                lock this many seconds at a time (8; 0: never), as a slow disk would hold the writer,
#                which then falls behind the traffic by thousands of exchanges; held below its 10 s
#                busy time-out, so no batch fails
#   MAX_RSS_MIB  the proxy is stopped past this resident size, so a build that keeps heads without a
#                bound cannot take the machine's memory (3072)
#   CORVANE_BIN  the corvane to measure (<build-dir>/desktop/corvane), and BRIDGE_BIN its MCP bridge
#                (corvane-mcp beside it)
#   BUILD        0 uses the programs as they are built (1: builds them first)
set -euo pipefail

build=${1:-build}
exchanges=${EXCHANGES:-10000}
small=${SMALL:-10000}
url_kib=${URL_KIB:-64}
header_kib=${HEADER_KIB:-60}
parallel=${PARALLEL:-4}
max_rss_kib=$(( ${MAX_RSS_MIB:-3072} * 1024 ))
budget_mib=256  # BodyLimits::memory_budget_bytes
bound_mib=$(( budget_mib + 128 ))
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
case $build in /*) ;; *) build="$root/$build" ;; esac
corvane=${CORVANE_BIN:-$build/desktop/corvane}

readers=${READERS:-1}
record=${RECORD:-1}
spool_mib=${SPOOL_MIB:-}
bridge=${BRIDGE_BIN:-$(dirname "$corvane")/corvane-mcp}

for tool in curl jq; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/install-deps.sh installs it" >&2; exit 1; }
done
targets="corvane-mcp corvane_bench_origin"
[ -n "${CORVANE_BIN:-}" ] || targets="corvane $targets"
# shellcheck disable=SC2086
[ "${BUILD:-1}" = 0 ] || cmake --build "$build" --target $targets >/dev/null

# On disk, not in a RAM-backed /tmp: the spool lives under it. Short: the MCP socket's path under it
# must fit a Unix socket address.
base=/var/tmp
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
out=$(mktemp -d -p "$base" chmb.XXXXXX)
origin_pid=
proxy_pid=
curl_pid=
mcp_pid=
mounted=
stop_proxy() {
  if [ -n "$mcp_pid" ]; then
    exec 3>&- 4<&- || true
    kill "$mcp_pid" 2>/dev/null || true
    wait "$mcp_pid" 2>/dev/null || true
    mcp_pid=
  fi
  if [ -n "$proxy_pid" ]; then
    kill -TERM "$proxy_pid" 2>/dev/null || true
    wait "$proxy_pid" 2>/dev/null || true
    proxy_pid=
  fi
  if [ -n "$mounted" ]; then
    umount "$mounted" 2>/dev/null || true
    mounted=
  fi
}
stop_all() {
  [ -z "$curl_pid" ] || kill "$curl_pid" 2>/dev/null || true
  stop_proxy
  [ -z "$origin_pid" ] || kill "$origin_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$out"
}
trap stop_all EXIT

"$build/bench/corvane_bench_origin" 0 2 >"$out/origin-port" &
origin_pid=$!
for _ in $(seq 50); do [ -s "$out/origin-port" ] && break; sleep 0.1; done
origin="127.0.0.1:$(head -1 "$out/origin-port")"

# The headers, one file curl reads with -H @file: 1 KiB lines, each value different.
letters=abcdefghijklmnopqrstuvwxyz
for i in $(seq "$header_kib"); do
  printf 'X-Bench-%03d: %s\n' "$i" "$(printf '%*s' 1011 '' | tr ' ' "${letters:$(( i % 26 )):1}")"
done >"$out/headers.txt"
# The URL's padding (curl's globbing reads [1-N] as the counter; the padding has no brackets).
prefix="http://$origin/small?n="
pad=$(head -c $(( (url_kib << 10) - ${#prefix} - 16 )) /dev/zero | tr '\0' 'p')

# A fresh corvane on a data folder of its own under $out/$1, with MCP on; sets proxy_pid and proxy.
start_proxy() {
  local home="$out/$1"
  local data_dir="$home/Library/Application Support/com.halvik.corvane"
  mkdir -p "$data_dir" "$out/tmp"
  echo '{"enabled": true}' >"$data_dir/mcp_settings.json"
  local runtime_dir=${XDG_RUNTIME_DIR:-}
  if [ -n "$spool_mib" ]; then
    # The spool falls back to the data folder's cache, on a tmpfs that fills.
    mkdir -p "$data_dir/cache"
    mount -t tmpfs -o "size=${spool_mib}m,mode=0700" tmpfs "$data_dir/cache"
    mounted="$data_dir/cache"
    runtime_dir=
  fi
  : >"$out/proxy-port"
  HOME="$home" TMPDIR="$out/tmp" XDG_RUNTIME_DIR="$runtime_dir" SPDLOG_LEVEL=${SPDLOG_LEVEL:-info} \
    "$corvane" --port 0 --print-port >"$out/proxy-port" 2>>"$out/proxy.log" &
  proxy_pid=$!
  for _ in $(seq 100); do [ -s "$out/proxy-port" ] && break; sleep 0.1; done
  proxy="127.0.0.1:$(head -1 "$out/proxy-port")"
  proxy_home=$home
}

# shellcheck source=bench/mcp_session.sh
. "$here/mcp_session.sh"

mib() { awk -v b="$1" 'BEGIN {printf "%.1f MiB", b / 1048576}'; }
# The spool folder lies under the runtime folder or the data directory's cache, whichever it chose.
spool_bytes() {
  find "$out" "${XDG_RUNTIME_DIR:-$out}" -maxdepth 7 -type d -name 'corvane-spool-*' -print0 2>/dev/null |
    xargs -0 -r du -sbc 2>/dev/null | awk '/total$/ {t = $1} END {printf "%.0f\n", t}'
}
hwm_mib() { awk '/^VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$proxy_pid/status" 2>/dev/null || echo 0; }
rss_mib() { awk '/^VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$proxy_pid/status" 2>/dev/null || echo 0; }

# Runs one phase's curl while following the proxy's memory; sets $ok, $elapsed and $capped.
run_phase() {  # n, then curl's arguments
  local n=$1
  shift
  local started
  started=$(date +%s.%N)
  stdbuf -oL curl -s --no-progress-meter --parallel --parallel-max "$parallel" -x "http://$proxy" -o /dev/null \
    -w '%{http_code}\n' "$@" >"$out/codes" 2>"$out/curl.err" &
  curl_pid=$!
  capped=
  while kill -0 "$curl_pid" 2>/dev/null; do
    rss=$(awk '/^VmRSS/ {print $2}' "/proc/$proxy_pid/status" 2>/dev/null || echo 0)
    if [ "${rss:-0}" -gt "$max_rss_kib" ]; then
      capped=" (stopped: resident memory passed ${MAX_RSS_MIB:-3072} MiB)"
      kill "$curl_pid" 2>/dev/null || true
      break
    fi
    sleep 0.5
  done
  wait "$curl_pid" 2>/dev/null || true
  curl_pid=
  elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')
  ok=$(grep -c '^200$' "$out/codes" || true)
  [ "$ok" = "$n" ] || { echo "  $((n - ok)) of $n answers were not 200: $(sort "$out/codes" | uniq -c | tr '\n' ' ') $(head -3 "$out/curl.err")" >&2; }
}

failed=0
# With a spool that fills, the heads past it stay in memory by design: a reader is held to the peak
# of the phase before it, not to the bound.
phase_peak=0
printf "%-44s %11s %8s %11s %9s %14s\n" phase answers seconds "peak RSS" bound "spool"
report() {  # label n
  local peak
  peak=$(hwm_mib)
  printf "%-44s %11s %8s %7s MiB %5s MiB %14s%s\n" "$1" "$ok/$2" "$elapsed" "$peak" "$bound_mib" \
    "$(mib "$(spool_bytes)")" "$capped"
  phase_peak=$peak
  if [ "$ok" != "$2" ] || [ -n "$capped" ] || { [ -z "$spool_mib" ] && [ "$peak" -gt "$bound_mib" ]; }; then
    failed=1
  fi
}
# One MCP call measured on its own: the resident size's peak from the call's start; sets $answer.
reader() {  # label tool args-json
  local started peak
  echo 5 >"/proc/$proxy_pid/clear_refs"  # restarts VmHWM from the current resident size
  started=$(date +%s.%N)
  answer=$(mcp_call "$2" "$3")
  elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')
  peak=$(hwm_mib)
  local shown
  shown=$(jq -r 'if .success == true then "ok" else "failed" end' <<<"$answer")
  printf "%-44s %11s %8s %7s MiB %5s MiB %14s\n" "$1" "$shown" "$elapsed" "$peak" "$bound_mib" "$(mib "$(spool_bytes)")"
  [ "$shown" = ok ] || { echo "  $2 answered: $(head -c 300 <<<"$answer")" >&2; failed=1; }
  if [ -n "$spool_mib" ]; then
    [ "$peak" -le $((phase_peak + 128)) ] || failed=1
  else
    [ "$peak" -le "$bound_mib" ] || failed=1
  fi
}

if [ "${PLAIN:-1}" = 1 ]; then
  start_proxy readers
  run_phase "$exchanges" -H "@$out/headers.txt" "$prefix[1-$exchanges]&pad=$pad"
  report "$exchanges × ${url_kib} KiB URL + ${header_kib} KiB headers" "$exchanges"
  if [ "$readers" = 1 ] && [ -z "$capped" ]; then
    mcp_open "$proxy_home" head-memory-bench
    reader "  list, limit 1" corvane_requests_list '{"limit": 1}'
    reader "  list, limit 1, offset 5000" corvane_requests_list '{"limit": 1, "offset": 5000}'
    reader "  list, limit 1, offset 9990" corvane_requests_list '{"limit": 1, "offset": 9990}'
    reader "  list, limit 200" corvane_requests_list '{"limit": 200}'
    reader "  list, limit 1, URL contains \"n=77\"" corvane_requests_list \
      '{"limit": 1, "filter": {"id": "g", "combinator": "and", "rules": [{"id": "r", "field": "url", "operator": "contains", "value": "n=77"}]}}'
    matched=$(jq -r '.totalCount' <<<"$answer")
    [ "$matched" = 111 ] || [ "$exchanges" != 10000 ] || { echo "  the URL filter matched $matched, not 111" >&2; failed=1; }
    reader "  unmatched endpoints" corvane_requests_listUnmatched '{"limit": 10}'
    grouped=$(jq -r '.unmatchedRequestCount' <<<"$answer")
    [ "$grouped" = "$exchanges" ] || { echo "  the unmatched endpoints grouped $grouped, not $exchanges" >&2; failed=1; }
    # With Map Local on, each request's URL is put to the rules as well.
    switched=$(mcp_call corvane_tools_setEnabled '{"tool": "mapLocal", "enabled": true}')
    [ "$(jq -r .success <<<"$switched")" = true ] || { echo "  Map Local stayed off: $switched" >&2; failed=1; }
    reader "  unmatched endpoints, Map Local on" corvane_requests_listUnmatched '{"limit": 10}'
    [ "$(jq -r .mapLocalEnabled <<<"$answer")" = true ] || { echo "  Map Local was off for the call" >&2; failed=1; }
    reader "  a session of the captured requests" corvane_trafficSessions_create \
      '{"name": "saved", "scope": {"kind": "all"}, "capture": "existing"}'
  fi
  if [ "$small" -gt 0 ] && [ -z "$capped" ]; then
    echo 5 >"/proc/$proxy_pid/clear_refs"  # the phase's own peak, past the readers'
    run_phase "$small" "http://$origin/small?m=[1-$small]"
    report "then $small small exchanges" "$small"
  fi
  stop_proxy
  grep -o 'Body spool: .*' "$out/proxy.log" | sed 's/^/  /' || true
fi

if [ "$record" = 1 ]; then
  : >"$out/proxy.log"
  start_proxy recording
  mcp_open "$proxy_home" head-memory-bench
  session=$(mcp_call corvane_trafficSessions_create '{"name": "recorded", "scope": {"kind": "all"}, "capture": "new"}')
  session_id=$(jq -r '.session.id // .id // empty' <<<"$session")
  [ -n "$session_id" ] || { echo "no recording session: $session" >&2; exit 1; }
  parallel=${RECORD_PARALLEL:-16}
  slow_pid=
  if [ "${SLOW_WRITES:-8}" != 0 ]; then
    python3 - "$proxy_home/Library/Application Support/com.halvik.corvane/sessions.db" "${SLOW_WRITES:-8}" <<'PY' &
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], timeout=30, isolation_level=None)
while True:
    db.execute("BEGIN IMMEDIATE")
    time.sleep(float(sys.argv[2]))
    db.execute("COMMIT")
    time.sleep(0.5)
PY
    slow_pid=$!
  fi
  run_phase "$exchanges" -H "@$out/headers.txt" "$prefix[1-$exchanges]&pad=$pad"
  [ -z "$slow_pid" ] || { kill "$slow_pid" 2>/dev/null || true; wait "$slow_pid" 2>/dev/null || true; }
  report "recorded: $exchanges × ${url_kib} KiB URL + ${header_kib} KiB headers" "$exchanges"
  # Everything answered must reach the session: the writer may still be at it.
  stored=0
  for _ in $(seq 240); do
    stored=$(mcp_call corvane_trafficSessions_list '{}' |
      jq -r --arg id "$session_id" '[.. | objects | select(.id? == $id) | (.requestCount // .entryCount // empty)] | first // 0')
    [ "$stored" -ge "$ok" ] && break
    sleep 0.5
  done
  printf "%-44s %11s %8s %7s MiB %5s MiB   (RSS now %s MiB)\n" "  the session holds" "$stored/$ok" "" "$(hwm_mib)" \
    "$bound_mib" "$(rss_mib)"
  [ "$stored" = "$ok" ] || { echo "  the recording lost $((ok - stored)) exchanges" >&2; failed=1; }
  [ "$(hwm_mib)" -le "$bound_mib" ] || [ -n "$spool_mib" ] || failed=1
  stop_proxy
fi
exit $failed
