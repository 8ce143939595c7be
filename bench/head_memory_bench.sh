#!/usr/bin/env bash
# Head memory benchmark: EXCHANGES requests (10,000 unless set), each with a URL of URL_KIB KiB (64)
# and HEADER_KIB KiB of headers (60, in 1 KiB header lines), through a corvane of its own (a
# throw-away HOME and spool folder) to a local origin answering 13 bytes, so the store keeps 10,000
# large heads; then SMALL exchanges (10,000) with plain heads push them out. Prints the proxy's peak
# resident memory (VmHWM) after each phase against the bound (the body budget plus 128 MiB) and the
# spool folder's size (where the large heads went). Everything stays on 127.0.0.1; exits non-zero
# when an answer was not 200 or a peak passed the bound.
#   bench/head_memory_bench.sh [build-dir]
# Environment:
#   EXCHANGES    large exchanges (10000)
#   SMALL        small exchanges after them (10000; 0 leaves the phase out)
#   URL_KIB      the URL's size (64)
#   HEADER_KIB   the headers' size (60; at most 99, one header line a KiB)
#   PARALLEL     transfers at once (4)
#   MAX_RSS_MIB  the proxy is stopped past this resident size, so a build that keeps heads without a
#                bound cannot take the machine's memory (3072)
#   CORVANE_BIN  the corvane to measure (<build-dir>/desktop/corvane)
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

command -v curl >/dev/null || { echo "curl is missing: scripts/install-deps.sh installs it" >&2; exit 1; }
if [ -z "${CORVANE_BIN:-}" ]; then
  cmake --build "$build" --target corvane corvane_bench_origin >/dev/null
else
  cmake --build "$build" --target corvane_bench_origin >/dev/null
fi

# On disk, not in a RAM-backed /tmp: the spool lives under it.
base=/var/tmp
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
out=$(mktemp -d -p "$base" corvane-head-memory-bench.XXXXXX)
origin_pid=
proxy_pid=
curl_pid=
stop_all() {
  for pid in $curl_pid $proxy_pid $origin_pid; do kill "$pid" 2>/dev/null || true; done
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

mkdir -p "$out/home" "$out/tmp"
HOME="$out/home" TMPDIR="$out/tmp" SPDLOG_LEVEL=${SPDLOG_LEVEL:-info} "$corvane" --port 0 --print-port \
  >"$out/proxy-port" 2>"$out/proxy.log" &
proxy_pid=$!
for _ in $(seq 100); do [ -s "$out/proxy-port" ] && break; sleep 0.1; done
proxy="127.0.0.1:$(head -1 "$out/proxy-port")"

mib() { awk -v b="$1" 'BEGIN {printf "%.1f MiB", b / 1048576}'; }
# The spool folder lies under the runtime folder or the data directory's cache, whichever it chose.
spool_bytes() {
  find "$out" "${XDG_RUNTIME_DIR:-$out}" -maxdepth 7 -type d -name 'corvane-spool-*' -print0 2>/dev/null |
    xargs -0 -r du -sbc 2>/dev/null | awk '/total$/ {t = $1} END {printf "%.0f\n", t}'
}
hwm_mib() { awk '/^VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$proxy_pid/status" 2>/dev/null || echo 0; }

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
printf "%-34s %11s %8s %11s %9s %14s\n" phase answers seconds "peak RSS" bound "spool"
report() {  # label n
  local peak
  peak=$(hwm_mib)
  printf "%-34s %11s %8s %7s MiB %5s MiB %14s%s\n" "$1" "$ok/$2" "$elapsed" "$peak" "$bound_mib" \
    "$(mib "$(spool_bytes)")" "$capped"
  if [ "$ok" != "$2" ] || [ -n "$capped" ] || [ "$peak" -gt "$bound_mib" ]; then failed=1; fi
}

run_phase "$exchanges" -H "@$out/headers.txt" "$prefix[1-$exchanges]&pad=$pad"
report "$exchanges × ${url_kib} KiB URL + ${header_kib} KiB headers" "$exchanges"
if [ "$small" -gt 0 ] && [ -z "$capped" ]; then
  run_phase "$small" "http://$origin/small?m=[1-$small]"
  report "then $small small exchanges" "$small"
fi
kill -TERM "$proxy_pid" 2>/dev/null || true
wait "$proxy_pid" 2>/dev/null || true
grep -o 'Body spool: .*' "$out/proxy.log" | sed 's/^/  /' || true
proxy_pid=
exit $failed
