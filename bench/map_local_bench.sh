#!/usr/bin/env bash
# Map-local memory benchmark: a corvane of its own (a throw-away HOME whose rule file maps
# http://maplocal.test/big to a FILE_MIB file, and /small and /mid to files just under and just over
# the size the file cache keeps whole) answers CLIENTS clients asking at once for the big file, over
# plain HTTP/1.1 and, intercepted, over HTTP/2 inside TLS. Prints the proxy's peak resident memory
# (VmHWM) of each run against the bound (the body budget plus 128 MiB) and checks that every client
# got the file's exact bytes. Then prints what a cached and a streamed file cost: answers per
# second and peak memory for REQUESTS answers of each. Everything stays on 127.0.0.1; exits non-zero
# when a client got other bytes or a peak passed the bound.
#   bench/map_local_bench.sh [build-dir]
# Environment:
#   FILE_MIB     size of the big file (1024)
#   CLIENTS      clients asking for it at once (8)
#   MODES        "http h2" (h2: through interception, curl --http2 to https://maplocal.test)
#   REQUESTS     answers per file in the cost runs (1000; 0 leaves them out)
#   MAX_RSS_MIB  the proxy is stopped past this resident size, so a build that reads files whole
#                cannot take the machine's memory (3072)
#   CORVANE_BIN  the corvane to measure (<build-dir>/desktop/corvane)
set -euo pipefail

build=${1:-build}
file_mib=${FILE_MIB:-1024}
clients=${CLIENTS:-8}
modes=${MODES:-"http h2"}
requests=${REQUESTS:-1000}
max_rss_kib=$(( ${MAX_RSS_MIB:-3072} * 1024 ))
budget_mib=256  # BodyLimits::memory_budget_bytes
bound_mib=$(( budget_mib + 128 ))
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
case $build in /*) ;; *) build="$root/$build" ;; esac
corvane=${CORVANE_BIN:-$build/desktop/corvane}
# shellcheck source=nginx_origin.sh
. "$here/nginx_origin.sh"

command -v curl >/dev/null || { echo "curl is missing: scripts/install-deps.sh installs it" >&2; exit 1; }
[ -n "${CORVANE_BIN:-}" ] || cmake --build "$build" --target corvane >/dev/null

# On disk, not in a RAM-backed /tmp: the mapped file must not count as anyone's memory.
base=/var/tmp
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
out=$(mktemp -d -p "$base" corvane-map-local-bench.XXXXXX)
proxy_pid=
curl_pids=()
stop_all() {
  for pid in "${curl_pids[@]}" $proxy_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$out"
}
trap stop_all EXIT

# The mapped files in a folder of their own: the source watches the folder, and a log written
# beside them would drop the cache at every line.
files="$out/files"
mkdir -p "$files"
head -c $(( file_mib << 20 )) /dev/urandom >"$files/big.bin"
head -c 1048576 /dev/urandom >"$files/small.bin"
head -c 1048577 /dev/urandom >"$files/mid.bin"
want=$(sha256sum "$files/big.bin" | cut -d' ' -f1)
want_size=$(( file_mib << 20 ))

home="$out/home"
data="$home/Library/Application Support/com.halvik.corvane"
mkdir -p "$data" "$out/tmp"
rule() {  # id file
  printf '{"id":"%s","name":"%s","urlPattern":"*://maplocal.test/%s*","sourceType":"localFile","localPath":"%s",' \
    "$1" "$1" "$1" "$2"
  printf '"enabled":true,"createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"}'
}
printf '[%s,%s,%s]\n' "$(rule big "$files/big.bin")" "$(rule small "$files/small.bin")" \
  "$(rule mid "$files/mid.bin")" >"$data/map_local_rules.json"
echo '{"mapLocalEnabled":true,"breakpointsEnabled":false,"blockListEnabled":false,"networkConditioningEnabled":false,"scriptingEnabled":false}' \
  >"$data/tools_enabled.json"
echo '[{"id":"bench","host":"maplocal.test","enabled":true}]' >"$data/ssl_hosts.json"

start_proxy() {
  rm -f "$out/proxy-port"
  HOME="$home" TMPDIR="$out/tmp" SPDLOG_LEVEL=${SPDLOG_LEVEL:-info} "$corvane" --port 0 --print-port \
    >"$out/proxy-port" 2>"$out/proxy.log" &
  proxy_pid=$!
  wait_for_proxy "$out/proxy-port" "$out/proxy.log"
}
stop_proxy() {
  kill -TERM "$proxy_pid" 2>/dev/null || true
  wait "$proxy_pid" 2>/dev/null || true
  proxy_pid=
}
client_args() {  # mode path: sets $args
  if [ "$1" = h2 ]; then
    args=(--http2 --cacert "$data/certs/quorlin-ca.crt" "https://maplocal.test/$2")
  else
    args=("http://maplocal.test/$2")
  fi
}
# Waits for the clients while following the proxy's memory; sets $stopped when it passed the cap.
watch_clients() {
  stopped=
  while :; do
    local running=0
    for pid in "${curl_pids[@]}"; do kill -0 "$pid" 2>/dev/null && running=1; done
    [ "$running" = 1 ] || break
    if ! kill -0 "$proxy_pid" 2>/dev/null; then
      stopped=" (the proxy died)"
      break
    fi
    rss=$(awk '/^VmRSS/ {print $2}' "/proc/$proxy_pid/status" 2>/dev/null || echo 0)
    if [ "${rss:-0}" -gt "$max_rss_kib" ]; then
      stopped=" (stopped: resident memory passed ${MAX_RSS_MIB:-3072} MiB)"
      kill -KILL "$proxy_pid" 2>/dev/null || true
      break
    fi
    sleep 0.1
  done
  for pid in "${curl_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  curl_pids=()
}
hwm_mib() { awk '/^VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$proxy_pid/status" 2>/dev/null || echo 0; }

failed=0
printf "%-5s %8s %11s %11s %s\n" mode clients "peak RSS" bound "exact bytes"
for mode in $modes; do
  start_proxy
  client_args "$mode" big
  for i in $(seq "$clients"); do
    { curl -sS --no-progress-meter -x "http://$proxy" -w '%{http_code} %{size_download}\n' -o >(sha256sum >"$out/sum-$i") \
        "${args[@]}" >"$out/code-$i" 2>"$out/err-$i" || echo "curl exit $?" >>"$out/code-$i"; } &
    curl_pids+=($!)
  done
  watch_clients
  peak=$(hwm_mib)
  [ -n "$stopped" ] && peak=">${MAX_RSS_MIB:-3072}"
  sleep 0.5  # the checksums finish after curl
  good=0
  for i in $(seq "$clients"); do
    if [ "$(cat "$out/code-$i")" = "200 $want_size" ] && [ "$(cut -d' ' -f1 "$out/sum-$i")" = "$want" ]; then
      good=$((good + 1))
    else
      echo "  client $i: $(tr '\n' ' ' <"$out/code-$i") $(cat "$out/err-$i")" >&2
    fi
  done
  verdict="$good/$clients"
  if [ "$good" != "$clients" ] || [ -n "$stopped" ] || [ "$peak" -gt "$bound_mib" ]; then failed=1; fi
  printf "%-5s %8s %7s MiB %7s MiB %s%s\n" "$mode" "$clients" "$peak" "$bound_mib" "$verdict" "$stopped"
  [ -n "$stopped" ] || stop_proxy
  proxy_pid=
done

if [ "$requests" -gt 0 ]; then
  echo
  echo "what a cached and a streamed file cost ($requests answers each, 8 at once, plain HTTP/1.1):"
  printf "%-28s %9s %10s %11s\n" file answers "answers/s" "peak RSS"
  for name in small mid; do
    start_proxy
    size=$(stat -c %s "$files/$name.bin")
    started=$(date +%s.%N)
    curl -s --no-progress-meter --parallel --parallel-max 8 -x "http://$proxy" -o /dev/null \
      -w '%{http_code} %{size_download}\n' "http://maplocal.test/$name?n=[1-$requests]" >"$out/codes" 2>&1 || true
    elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN {print b - a}')
    ok=$(grep -c "^200 $size\$" "$out/codes" || true)
    label="$name ($size bytes, $([ "$name" = small ] && echo cached || echo streamed))"
    printf "%-28s %9s %10.0f %7s MiB\n" "$label" "$ok/$requests" "$(awk -v n="$ok" -v t="$elapsed" 'BEGIN {print n / t}')" "$(hwm_mib)"
    [ "$ok" = "$requests" ] || failed=1
    stop_proxy
  done
fi
exit $failed
