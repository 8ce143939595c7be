#!/usr/bin/env bash
# Memory benchmark: records EXCHANGES answers (10,000 unless set) of each size in SIZES through a
# corvane of its own (a throw-away HOME and spool folder), one fresh proxy per size, and prints the
# proxy's peak resident memory (VmHWM), the body spool's size at the end and at its largest, and
# whether the spool folder was gone after the proxy stopped. Everything stays on 127.0.0.1.
#   bench/memory_bench.sh [build-dir]
# Environment:
#   EXCHANGES    answers per size (10000)
#   SIZES        body sizes in bytes ("10240 1048576 10485760")
#   PARALLEL     transfers at once (4)
#   MAX_RSS_MIB  the proxy is stopped past this resident size, so a build without a bound cannot take
#                the machine's memory (4096)
#   KEEP_FREE_GIB  free disk the spool must leave; a size whose run would need more records fewer
#                answers and says so (20)
#   CORVANE_BIN  the corvane to measure (<build-dir>/desktop/corvane)
set -euo pipefail

build=${1:-build}
exchanges=${EXCHANGES:-10000}
sizes=${SIZES:-"10240 1048576 10485760"}
parallel=${PARALLEL:-4}
max_rss_kib=$(( ${MAX_RSS_MIB:-4096} * 1024 ))
keep_free=$(( ${KEEP_FREE_GIB:-20} << 30 ))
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
out=$(mktemp -d -p "$base" corvane-memory-bench.XXXXXX)
origin_pid=
proxy_pid=
curl_pid=
stop_all() {
  for pid in $curl_pid $proxy_pid $origin_pid; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$out"
}
trap stop_all EXIT

"$build/bench/corvane_bench_origin" 0 2 >"$out/origin-port" &
origin_pid=$!
for _ in $(seq 50); do [ -s "$out/origin-port" ] && break; sleep 0.1; done
origin="127.0.0.1:$(head -1 "$out/origin-port")"

mib() { awk -v b="$1" 'BEGIN {printf "%.1f MiB", b / 1048576}'; }
spool_bytes() {  # the spool folders' total size in bytes
  du -sb "$out/tmp" 2>/dev/null | awk '{printf "%.0f\n", $1}' || echo 0
}

printf "%-10s %9s %8s %14s %16s %16s %s\n" size answers seconds "peak RSS" "spool at end" "spool at peak" "spool after stop"
for size in $sizes; do
  n=$exchanges
  free=$(df -B1 --output=avail "$base" | tail -1)
  need=$(( n * size ))
  if [ $(( free - keep_free )) -lt "$need" ]; then
    n=$(( (free - keep_free) / size ))
    [ "$n" -gt 0 ] || n=0
    echo "note: $(( exchanges * size >> 30 )) GiB of $size-byte bodies would leave less than $(( keep_free >> 30 )) GiB free; recording $n" >&2
  fi

  rm -rf "$out/home" "$out/tmp"
  mkdir -p "$out/home" "$out/tmp"
  HOME="$out/home" TMPDIR="$out/tmp" SPDLOG_LEVEL=${SPDLOG_LEVEL:-info} "$corvane" --port 0 --print-port \
    >"$out/proxy-port" 2>"$out/proxy.log" &
  proxy_pid=$!
  for _ in $(seq 100); do [ -s "$out/proxy-port" ] && break; sleep 0.1; done
  proxy="127.0.0.1:$(head -1 "$out/proxy-port")"

  started=$(date +%s.%N)
  # Line-buffered, so the count stays right when the run is cut short.
  stdbuf -oL curl -s --no-progress-meter --parallel --parallel-max "$parallel" -x "http://$proxy" -o /dev/null \
    -w '%{http_code}\n' "http://$origin/bytes/$size?n=[1-$n]" >"$out/codes" 2>"$out/curl.err" &
  curl_pid=$!
  peak_spool=0
  capped=
  while kill -0 "$curl_pid" 2>/dev/null; do
    rss=$(awk '/^VmRSS/ {print $2}' "/proc/$proxy_pid/status" 2>/dev/null || echo 0)
    if [ "${rss:-0}" -gt "$max_rss_kib" ]; then
      capped=" (stopped: resident memory passed ${MAX_RSS_MIB:-4096} MiB)"
      kill "$curl_pid" 2>/dev/null || true
      break
    fi
    s=$(spool_bytes)
    [ "$s" -gt "$peak_spool" ] && peak_spool=$s
    sleep 0.5
  done
  wait "$curl_pid" 2>/dev/null || true
  curl_pid=
  elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')
  ok=$(grep -c '^200$' "$out/codes" || true)
  hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$proxy_pid/status")
  end_spool=$(spool_bytes)
  [ "$end_spool" -gt "$peak_spool" ] && peak_spool=$end_spool

  kill -TERM "$proxy_pid"
  wait "$proxy_pid" 2>/dev/null || true
  proxy_pid=
  left=$(find "$out/tmp" -mindepth 2 -maxdepth 2 2>/dev/null | wc -l)
  after="removed"
  [ "$left" -eq 0 ] || after="$left folder(s) left"

  printf "%-10s %9s %8s %14s %16s %16s %s%s\n" "$size" "$ok/$n" "$elapsed" "$(mib $(( hwm * 1024 )))" \
    "$(mib "$end_spool")" "$(mib "$peak_spool")" "$after" "$capped"
  # How the bodies reached the spool: in the background, or written on the recording thread.
  grep -o 'Body spool: .*' "$out/proxy.log" | sed 's/^/           /' || true
done
