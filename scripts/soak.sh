#!/usr/bin/env bash
# Soak of the real program. Starts <build>/desktop/corvane on a throw-away HOME beside a local
# origin of ours, drives it in rounds of phases with real clients, and after every phase checks
# that the process lives, answers a plain `curl -x` with the exact bodies, gives its descriptors
# back (near the idle count) and has not grown grossly. Ends with SIGTERM while transfers run and
# thousands of clients leave their answers unread: the program must exit with status 0 within a
# bounded time and log "Proxy stopped".
#
#   scripts/soak.sh [--short] [--gdb] [build-dir]      (build-dir: build unless given)
#
# Phases of a round:
#   burst-1m, burst-small  `wrk -t2 -c64 -d1s` through the proxy, again and again: keep-alive
#                          bursts ended by wrk's mass disconnect
#   reset-request          clients that reset (SO_LINGER 0) with half a head or part of a body sent
#   reset-response         clients that reset part-way through /1m
#   connect                CONNECT tunnels to the origin: used for one request and dropped, or
#                          dropped before any byte
#   slow                   request heads a byte at a time; the answers must be exact
#   mcp-unread             an MCP session that pipelines calls and reads no answer, while another
#                          session must be served; its peak memory is judged and printed, and
#                          once it is closed the process must go quiet (its calls ended)
#   stall-plain            clients that leave a 9 MiB answer unread for a while, then read it
#                          whole or close
#   stall-h2               intercepted HTTP/2 connections whose streams ask for 9 MiB answers with a
#                          zero flow-control window and never read
#   stall-tls              intercepted HTTP/1.1 clients that leave a 9 MiB answer unread for a
#                          while, then read it whole or close
#                          (all three: the phase's peak memory may grow by the body budget plus
#                          128 MiB at most)
#   hpack-bomb             HTTP/2 header blocks far past the advertised header list size inside an
#                          intercepted tunnel: every stream reset, none answered, peak memory printed
#   decrypted-silent       CONNECTs to an intercepted host that go silent (no ClientHello, half of
#                          one, nothing after TLS, half a head); without --short the proxy must
#                          close every one within its handshake and head limits
#   decrypted-slow         inside TLS, request heads a byte at a time; an answer must come
#   stall-reset            intercepted clients that stall, then reset
#   (after each of these three: no interception or raw-tunnel task left, as the proxy's SIGUSR1
#   line "Live proxy tasks: ..." counts them, and the phase's peak memory is printed)
#
# SOAK_SECONDS   how long rounds keep starting (--short: 15, so the whole run stays under 60 s;
#                otherwise 180)
# --gdb          runs corvane under gdb: a crash prints every thread's backtrace into the log
# SOAK_LOG_LEVEL corvane's SPDLOG_LEVEL (info)
# SOAK_MCP_CALLS the calls the unread MCP session pipelines (3000)
# SOAK_STOP_STALLED the clients holding 1 MiB answers unread at the final SIGTERM (3000; 0: none)
# SOAK_BUILD=0   runs the binaries as they are instead of bringing the three targets up to date
# A failure prints the phase, the reason, how the process ended and the last 40 log lines, keeps
# the log (and a core's backtrace when the system wrote a core) in <build>/soak-failure/, and
# exits 1. All traffic stays on 127.0.0.1; everything started is stopped on exit.
set -euo pipefail

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }

short=0
use_gdb=0
build=build
for arg in "$@"; do
  case $arg in
    --short) short=1 ;;
    --gdb) use_gdb=1 ;;
    -h | --help) usage; exit 0 ;;
    -*) echo "soak: unknown option $arg" >&2; exit 2 ;;
    *) build=$arg ;;
  esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
[ -d "$build" ] || build="$root/$build"
[ -d "$build" ] || { echo "soak: no build directory $build (run make build first)" >&2; exit 2; }
build=$(cd "$build" && pwd)

for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "soak: $tool is missing: scripts/install-deps.sh installs it" >&2; exit 2; }
done
if [ "$use_gdb" = 1 ] && ! command -v gdb >/dev/null; then
  echo "soak: --gdb needs gdb: scripts/install-deps.sh installs it" >&2
  exit 2
fi
if [ "${SOAK_BUILD:-1}" = 1 ]; then
  cmake --build "$build" -j "${JOBS:-3}" --target corvane corvane_bench_origin corvane_bench_tls_origin \
    corvane_soak_clients >/dev/null
fi

corvane="$build/desktop/corvane"
origin_bin="$build/bench/corvane_bench_origin"
tls_origin_bin="$build/bench/corvane_bench_tls_origin"
clients="$build/tests/soak/corvane_soak_clients"

if [ "$short" = 1 ]; then
  soak_seconds=${SOAK_SECONDS:-15}
  small_bursts=8 large_bursts=2 reset_requests=200 reset_responses=100 tunnels=300 slow_clients=16
  holders=300 hold_seconds=5 stall_readers=100 stall_h2_connections=2 stall_h2_streams=100
  decrypted_clients=64 stall_resets=200
else
  soak_seconds=${SOAK_SECONDS:-180}
  small_bursts=10 large_bursts=3 reset_requests=400 reset_responses=100 tunnels=600 slow_clients=32
  holders=600 hold_seconds=8 stall_readers=100 stall_h2_connections=2 stall_h2_streams=100
  decrypted_clients=128 stall_resets=400
fi
# Bounds on the waits: the program drains for 5 s at its stop; under a sanitizer or gdb it starts
# and runs several times slower.
stop_seconds=${SOAK_STOP_SECONDS:-20}
settle_seconds=${SOAK_SETTLE_SECONDS:-15}
start_seconds=60
# Descriptors allowed above the idle count once things settle: the pool keeps up to 8 idle
# upstream connections per origin, and a few more come and go with the check's own requests.
fd_slack=${SOAK_FD_SLACK:-12}
# A sanitizer's allocator keeps what is freed (ASan's quarantine, TSan's caches) beside its shadow
# memory, so under one RSS is reported but not judged.
rss_judged=1
# The bound on one phase's clients: an instrumented build on a loaded machine carries the stall
# phases' 9 MiB answers several times slower.
# A burst lasts long enough for an instrumented build to carry some bytes of a 1 MiB answer.
clients_seconds=90
burst_seconds=1
if ldd "$corvane" 2>/dev/null | grep -E 'lib(a|t)san\.so' >/dev/null; then  # grep -q would cut ldd off, failing the pipe
  rss_judged=0
  clients_seconds=300
  burst_seconds=3
fi
# Large bodies are allocated with mmap, so memory the traffic store gives back (it keeps the last
# 10000 exchanges with their bodies) leaves the process and RSS follows what is really held.
export GLIBC_TUNABLES=${GLIBC_TUNABLES:-glibc.malloc.mmap_threshold=131072}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/corvane-soak.XXXXXX")
log="$tmp/proxy.log"
started=()  # every pid this script started, stopped on exit
proxy_pid=   # the process started for corvane (gdb under --gdb)
target_pid=  # corvane itself
origin_pid=

cleanup() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for _ in $(seq 30); do
    local any=0
    for pid in "${started[@]}"; do kill -0 "$pid" 2>/dev/null && any=1; done
    [ "$any" = 0 ] && break
    sleep 0.1
  done
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { printf '%s' "${EPOCHREALTIME/./}"; }  # microseconds
elapsed_since() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.1f", (b - a) / 1e6}'; }

# Empty once the process is gone: bash reaps a finished background job at once (keeping its
# status for `wait`), so /proc may no longer have it even when nobody waited yet.
proc_state() { { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null || true; } | cut -d' ' -f1; }
# The files of the body spool (captured bodies past the memory budget, one descriptor per 64 MiB
# segment still holding a live body) are the store's data, not a leak, and are not counted.
fd_count() {
  { find "/proc/$target_pid/fd" -mindepth 1 -maxdepth 1 -printf '%l\n' 2>/dev/null || true; } |
    { grep -v 'corvane-spool' || true; } | wc -l
}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$target_pid/status" 2>/dev/null || echo 0; }

# Reaps the started process once it has ended; `ended` says how: "exit status N" or "killed by
# signal N (SIGNAME)". Runs in the script's own shell, never in a $(...), so that `wait` can reap.
ended=
reap() {
  local status=0
  wait "$proxy_pid" 2>/dev/null || status=$?
  if [ "$status" -gt 128 ] && [ "$status" -lt 160 ]; then
    ended="killed by signal $((status - 128)) (SIG$(kill -l $((status - 128))))"
  else
    ended="exit status $status"
  fi
  local caught
  caught=$(grep -oE 'received signal SIG[A-Z0-9]+' "$log" 2>/dev/null | grep -v SIGTERM | tail -1) || true
  if [ "$use_gdb" = 1 ] && [ -n "$caught" ]; then ended="stopped by ${caught#received signal } under gdb"; fi
}

sanitizer_pattern='ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|WARNING: ThreadSanitizer|SUMMARY: [A-Za-z]*Sanitizer'

fail() {  # phase reason [ended]
  # The report must come out whole: no pipeline cut short by `head` may end the script here.
  set +e +o pipefail
  local phase=$1 reason=$2 ended=${3:-}
  local keep="$build/soak-failure"
  rm -rf "$keep"
  mkdir -p "$keep"
  {
    echo
    echo "SOAK FAILED in phase $phase: $reason"
    [ -n "$ended" ] && echo "corvane $ended"
    if grep -Eq "$sanitizer_pattern" "$log" 2>/dev/null; then
      echo "--- sanitizer reports (first one in full):"
      { grep -E '^SUMMARY: ' "$log" || true; } | sort | uniq -c | sort -rn | head -20
      awk -v pat="$sanitizer_pattern" '$0 ~ pat {on = 1} on {print; if (++n >= 80) exit}' "$log"
    fi
    if [ "$use_gdb" = 1 ] && grep -q '^--- the thread it stopped in' "$log"; then
      echo "--- gdb: the thread corvane stopped in (every thread in the log):"
      sed -n '/received signal SIG/,/^--- every thread/p' "$log" | grep -v '^--- every thread' | cut -c1-240 | head -60
    fi
    echo "--- last 40 lines of corvane's log:"
    tail -n 40 "$log"
  } | tee "$keep/report.txt"
  cp "$log" "$keep/proxy.log"
  local core
  core=$(find "$tmp/run" -maxdepth 1 -name 'core*' -type f 2>/dev/null | head -1)
  if [ -n "$core" ] && command -v gdb >/dev/null; then
    timeout 120 gdb -q -batch -nx -ex 'echo --- crashing thread\n' -ex bt -ex 'echo --- every thread\n' \
      -ex 'thread apply all bt' "$corvane" "$core" >"$keep/backtrace.txt" 2>&1 || true
    echo "--- backtrace of the crashing thread from the core (every thread in $keep/backtrace.txt):"
    sed -n '/^--- crashing thread/,/^--- every thread/p' "$keep/backtrace.txt" | sed '1d;$d' | cut -c1-240 | head -60
  fi
  echo "kept in $keep"
  exit 1
}

assert_alive() {  # phase
  local state
  state=$(proc_state "$target_pid")
  if [ "$state" = t ] || [ "$state" = T ]; then
    # Stopped by gdb at a fault: give it time to write the backtraces and quit.
    for _ in $(seq 300); do kill -0 "$proxy_pid" 2>/dev/null || break; sleep 0.1; done
    state=Z
  fi
  if [ -z "$state" ] || [ "$state" = Z ] || [ "$state" = X ]; then
    reap
    fail "$1" "corvane is no longer running" "$ended"
  fi
  if [ -n "$origin_pid" ] && ! kill -0 "$origin_pid" 2>/dev/null; then
    fail "$1" "the origin (not the proxy) died: the harness is broken"
  fi
  if grep -Eq "$sanitizer_pattern" "$log"; then
    fail "$1" "a sanitizer reported a fault"
  fi
}

fetch() {  # path output: one plain request through the proxy
  curl -s --max-time 15 -o "$2" -x "http://$proxy" "http://$origin$1"
}

fd_idle=0
rss_idle=0

check() {  # phase started-at [skip-rss]
  local phase=$1 started_at=$2 skip_rss=${3:-}
  assert_alive "$phase"
  local path rc
  for path in /small /1m; do
    rc=0
    fetch "$path" "$tmp/body" || rc=$?
    [ "$rc" = 0 ] || { assert_alive "$phase"; fail "$phase" "curl -x for $path failed (curl exit $rc)"; }
    cmp -s "$tmp/body" "$tmp/expected$path" ||
      fail "$phase" "the $path body through the proxy differs from the origin's ($(wc -c <"$tmp/body") bytes)"
  done
  local fds limit=$((fd_idle + fd_slack)) deadline=$((SECONDS + settle_seconds))
  while true; do
    fds=$(fd_count)
    [ "$fds" -le "$limit" ] && break
    if [ "$SECONDS" -ge "$deadline" ]; then
      assert_alive "$phase"
      local kinds
      kinds=$(find "/proc/$target_pid/fd" -mindepth 1 -maxdepth 1 -printf '%l\n' 2>/dev/null |
        sed 's/[0-9][0-9]*/N/g' | sort | uniq -c | sort -rn | head -8 | tr '\n' ';') || true
      fail "$phase" "$fds descriptors open ${settle_seconds}s after the phase, idle count $fd_idle (at most $limit allowed): $kinds"
    fi
    sleep 0.2
  done
  # Freed pages go back to the system over the allocator's decay time (jemalloc: 10 s), so the
  # figure has the same settling time as the descriptors before it is judged.
  local rss rss_limit=$((4 * rss_idle + 200 * 1024))
  deadline=$((SECONDS + settle_seconds))
  while true; do
    rss=$(rss_kb)
    [ -n "$skip_rss" ] || [ "$rss_judged" = 0 ] || [ "$rss" -le "$rss_limit" ] || [ "$SECONDS" -ge "$deadline" ] && break
    sleep 0.5
  done
  printf '%-26s ok %6ss  fds %4d (idle %d)  rss %6d MB (idle %d MB)%s\n' "$phase" "$(elapsed_since "$started_at")" \
    "$fds" "$fd_idle" $((rss / 1024)) $((rss_idle / 1024)) "${skip_rss:+  [large bodies held by design]}"
  if [ -z "$skip_rss" ] && [ "$rss_judged" = 1 ] && [ "$rss" -gt "$rss_limit" ]; then
    fail "$phase" "RSS $((rss / 1024)) MB still above 4x the idle $((rss_idle / 1024)) MB + 200 MB ${settle_seconds}s after the phase"
  fi
}

burst_total=0
burst() {  # phase path times; sets burst_total
  local phase=$1 path=$2 times=$3 i requests bad volume
  burst_total=0
  for i in $(seq "$times"); do
    timeout -k 5 30 wrk -t2 -c64 -d"${burst_seconds}s" -s "$tmp/absolute.lua" "http://$proxy$path" >"$tmp/wrk.txt" 2>&1 || true
    assert_alive "$phase (burst $i of $times)"
    requests=$(awk '/requests in/ {print $1}' "$tmp/wrk.txt")
    bad=$(awk '/Non-2xx or 3xx responses/ {print $NF}' "$tmp/wrk.txt")
    # Under a sanitizer not one 1 MiB answer may finish within the burst; bytes must still flow.
    volume=$(awk '/requests in/ {print $5}' "$tmp/wrk.txt")
    if [ "${requests:-0}" -eq 0 ] && { [ -z "$volume" ] || [ "$volume" = 0.00B ]; }; then
      fail "$phase" "burst $i: nothing came through: $(tr '\n' ' ' <"$tmp/wrk.txt")"
    fi
    [ -z "$bad" ] || fail "$phase" "burst $i: $bad of $requests answers were not 2xx"
    burst_total=$((burst_total + requests))
  done
}

raw_clients() {  # phase count parallel [extra args]
  local phase=$1 count=$2 parallel=$3
  shift 3
  local out rc=0
  out=$(timeout -k 5 "$clients_seconds" "$clients" "$phase" --proxy "${proxy#*:}" --origin "${origin#*:}" --count "$count" \
    --parallel "$parallel" --seconds 60 "$@" 2>&1) || rc=$?
  assert_alive "$phase"
  [ "$rc" = 0 ] || fail "$phase" "clients failed (exit $rc): $(tr '\n' ' ' <<<"$out")"
}

round() {  # n
  local n=$1 t
  # The large bursts go first: the small ones after them push the large bodies out of the store.
  t=$(now); burst burst-1m /1m "$large_bursts"
  check "round $n burst-1m x$large_bursts ($burst_total)" "$t" skip-rss
  t=$(now); burst burst-small /small "$small_bursts"
  check "round $n burst-small x$small_bursts ($burst_total)" "$t"
  t=$(now); raw_clients reset-request "$reset_requests" 16
  check "round $n reset-request" "$t"
  t=$(now); raw_clients reset-response "$reset_responses" 16
  check "round $n reset-response" "$t"
  t=$(now); raw_clients connect "$tunnels" 16
  check "round $n connect" "$t"
  t=$(now); raw_clients slow "$slow_clients" 16 --gap-ms 5
  check "round $n slow" "$t"
  t=$(now); slowloris
  check "round $n slowloris x$holders" "$t"
  t=$(now); self_loop
  check "round $n loop" "$t"
  t=$(now); mcp_unread
  check "round $n mcp-unread (peak $mcp_peak_mb MB)" "$t"
  # The stall phases' clients read their 9 MiB answers whole in the end, as stall-tls's do below:
  # the store keeps its budget's worth of them in memory afterwards, by design, so each phase's
  # memory is judged by its own peak, inside it.
  t=$(now); stall_plain
  check "round $n stall-plain x$stall_readers" "$t" skip-rss
  t=$(now); stall_h2
  check "round $n stall-h2 x$((stall_h2_connections * stall_h2_streams))" "$t" skip-rss
  t=$(now); hpack_bomb
  check "round $n hpack-bomb" "$t"
  decrypted_round "$n"
  # Its clients read their 9 MiB answers whole in the end, so the store keeps its budget's worth of
  # them in memory afterwards, by design (the next round's small bursts push them out); the
  # phase's own peak is judged inside it.
  t=$(now); stall_tls
  check "round $n stall-tls x$stall_readers" "$t" skip-rss
}

# --- stalled readers: a client that stops reading holds the origin back instead of the proxy
# buffering for it, so however many stall, what they add stays within the traffic store's body
# budget (256 MiB, base/limits.h) plus 128 MiB for the per-connection and per-stream buffers. The
# growth is judged from the phase's start: the records earlier phases left in the store (10000 of
# them, their heads outside the body budget) are not the stalled readers' doing.
stall_budget_kb=$(((256 + 128) * 1024))
stall_hold_ms=3000

# Runs the command while sampling corvane's RSS; sets stall_peak_kb to the highest seen and
# stall_start_kb to the RSS before it.
stall_peak_kb=0
stall_start_kb=0
with_peak_rss() {
  local sampler peak_file="$tmp/peak-rss"
  stall_start_kb=$(rss_kb)
  echo "$stall_start_kb" >"$peak_file"
  (
    peak=0
    while true; do
      rss=$(rss_kb)
      [ "$rss" -gt "$peak" ] && { peak=$rss; echo "$peak" >"$peak_file"; }
      sleep 0.1
    done
  ) &
  sampler=$!
  started+=("$sampler")
  "$@"
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  stall_peak_kb=$(cat "$peak_file")
}

judge_stall_peak() {  # phase
  printf '%-26s peak rss %6d MB (%d MB at the start, at most %d MB more allowed)\n' "$1" \
    $((stall_peak_kb / 1024)) $((stall_start_kb / 1024)) $((stall_budget_kb / 1024))
  if [ "$rss_judged" = 1 ] && [ "$stall_peak_kb" -gt $((stall_start_kb + stall_budget_kb)) ]; then
    fail "$1" "peak RSS $((stall_peak_kb / 1024)) MB grew more than the body budget + 128 MB from $((stall_start_kb / 1024)) MB"
  fi
}

stall_plain() {
  with_peak_rss raw_clients stall "$stall_readers" "$stall_readers" --hold-ms "$stall_hold_ms"
  judge_stall_peak stall-plain
}

stall_h2() {
  with_peak_rss raw_clients stall-h2 "$stall_h2_connections" "$stall_h2_connections" --hold-ms "$stall_hold_ms" \
    --streams "$stall_h2_streams" --tls-origin "$tls_origin_port"
  judge_stall_peak stall-h2
}

stall_tls() {
  with_peak_rss raw_clients stall-tls "$stall_readers" "$stall_readers" --hold-ms "$stall_hold_ms" \
    --tls-origin "$tls_origin_port"
  judge_stall_peak stall-tls
}

# The TLS origin the stall-h2 and stall-tls phases reach through the interception of "localhost"
# (on the SSL list from the start): a throw-away authority that corvane trusts upstream through
# SSL_CERT_FILE.
start_tls_origin() {
  local dir="$tmp/tls"
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/ca.key" -out "$dir/ca.crt" \
    -subj "/CN=Corvane Soak Origin CA" -days 2 -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign >/dev/null 2>&1
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/leaf.key" -out "$dir/leaf.csr" \
    -subj /CN=localhost >/dev/null 2>&1
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$dir/leaf.ext"
  openssl x509 -req -in "$dir/leaf.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
    -extfile "$dir/leaf.ext" -out "$dir/leaf.crt" >/dev/null 2>&1
  "$tls_origin_bin" "$dir/leaf.crt" "$dir/leaf.key" 0 2 >"$dir/port" 2>"$dir/origin.log" &
  started+=("$!")
  for _ in $(seq 100); do [ -s "$dir/port" ] && break; sleep 0.1; done
  tls_origin_port=$(head -1 "$dir/port")
  [ -n "$tls_origin_port" ] || { echo "soak: the TLS origin printed no port" >&2; exit 1; }
  export SSL_CERT_FILE="$dir/ca.crt"
}
# --- end of stalled readers

# More half-sent heads from 127.0.0.1 than the per-peer cap (256) while ordinary requests from the
# same address go on: every ordinary one must be served, with the exact body.
slowloris() {
  local holder rc=0 i
  "$clients" hold --proxy "${proxy#*:}" --origin "${origin#*:}" --count "$holders" --parallel "$holders" \
    --seconds "$hold_seconds" >"$tmp/hold.out" 2>&1 &
  holder=$!
  started+=("$holder")
  sleep 1.5
  for i in $(seq 20); do
    rc=0
    fetch /small "$tmp/body" || rc=$?
    [ "$rc" = 0 ] || { kill "$holder" 2>/dev/null; fail slowloris "ordinary request $i failed during the flood (curl exit $rc)"; }
    cmp -s "$tmp/body" "$tmp/expected/small" || { kill "$holder" 2>/dev/null; fail slowloris "ordinary request $i got a wrong body"; }
  done
  wait "$holder" 2>/dev/null || true
  assert_alive slowloris
}

# Requests addressed to the proxy itself through the unspecified addresses: refused at once with
# 400, never chained back into the proxy.
self_loop() {
  local target code
  for target in "0.0.0.0:${proxy#*:}" "[::]:${proxy#*:}" "$proxy"; do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -x "http://$proxy" "http://$target/loop") || true
    [ "$code" = 400 ] || fail loop "http://$target/ through the proxy answered $code, not 400"
  done
  assert_alive loop
}

# ----- mcp-unread: an MCP client that never reads its answers ---------------------------------
# One session pipelines corvane_requests_list calls on the MCP socket and reads nothing, held a few
# seconds while a second session must be answered every second (corvane_soak_clients mcp-unread);
# then it closes. The server must stop reading that session rather than run every call and hold
# every answer, so the phase's peak RSS is judged like the RSS after a phase; and once the client is
# gone its calls must end, so the process must go quiet (below mcp_quiet_percent of one CPU over a
# second) within the settle time. Sets mcp_peak_mb.
mcp_calls=${SOAK_MCP_CALLS:-3000}
mcp_hold_seconds=4
mcp_quiet_percent=25
mcp_peak_mb=0
cpu_ticks() { { sed 's/.*) //' "/proc/$target_pid/stat" 2>/dev/null || echo 'x 0 0 0 0 0 0 0 0 0 0 0 0'; } | awk '{print $12 + $13}'; }
mcp_unread() {
  local socket sampler out rc=0 peak_kb
  socket=$(find "$HOME" -name default.sock -type s 2>/dev/null | head -1)
  [ -n "$socket" ] || fail mcp-unread "no MCP socket under $HOME (is MCP enabled in mcp_settings.json?)"
  rm -f "$tmp/mcp-peak"
  (
    peak=0
    while kill -0 "$target_pid" 2>/dev/null; do
      rss=$(rss_kb)
      if [ "$rss" -gt "$peak" ]; then peak=$rss; echo "$peak" >"$tmp/mcp-peak"; fi
      sleep 0.1
    done
  ) &
  sampler=$!
  started+=("$sampler")
  out=$(timeout -k 5 90 "$clients" mcp-unread --socket "$socket" --count "$mcp_calls" \
    --seconds "$mcp_hold_seconds" 2>&1) || rc=$?
  assert_alive mcp-unread
  [ "$rc" = 0 ] || { kill "$sampler" 2>/dev/null; fail mcp-unread "clients failed (exit $rc): $(tr '\n' ' ' <<<"$out")"; }
  local hz busy before deadline=$((SECONDS + settle_seconds))
  hz=$(getconf CLK_TCK)
  while true; do
    before=$(cpu_ticks)
    sleep 1
    busy=$(( ($(cpu_ticks) - before) * 100 / hz ))
    [ "$busy" -le "$mcp_quiet_percent" ] && break
    if [ "$SECONDS" -ge "$deadline" ]; then
      kill "$sampler" 2>/dev/null
      fail mcp-unread "still ${busy}% busy ${settle_seconds}s after the unread MCP session closed: its calls go on"
    fi
  done
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  peak_kb=$(cat "$tmp/mcp-peak" 2>/dev/null || echo 0)
  mcp_peak_mb=$((peak_kb / 1024))
  if [ "$rss_judged" = 1 ] && [ "$peak_kb" -gt $((4 * rss_idle + 200 * 1024)) ]; then
    fail mcp-unread "peak RSS $mcp_peak_mb MB passed 4x the idle $((rss_idle / 1024)) MB + 200 MB while the MCP session read nothing"
  fi
}
# ----- end of mcp-unread -----------------------------------------------------------------------

# SIGTERM while wrk and two endless answers run and thousands of clients (from 127.0.0.2 .. .16)
# hold 1 MiB answers unread, half of them after shutting their sending side: no answer of theirs
# can finish, so the drain runs out and the stop aborts them. Exit status 0, bounded, "Proxy
# stopped".
stop_stalled_readers=${SOAK_STOP_STALLED:-3000}
stop_under_load() {
  local t pid
  local load=()
  if [ "$stop_stalled_readers" -gt 0 ]; then
    (ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
      exec timeout -k 2 120 "$clients" stall-many --count "$stop_stalled_readers" --addresses 15 \
        --proxy "${proxy#*:}" --origin "${origin#*:}" --hold-ms 100000 --seconds 60) >"$tmp/stop-stalled" 2>&1 &
    load+=($!)
    started+=("${load[@]}")
    local stalled_by=$((SECONDS + clients_seconds))
    until grep -q "readers stalled" "$tmp/stop-stalled" 2>/dev/null; do
      [ "$SECONDS" -lt "$stalled_by" ] || fail sigterm "the stalled readers did not get their answers" "$(cat "$tmp/stop-stalled")"
      sleep 0.2
    done
  fi
  timeout -k 2 40 wrk -t2 -c32 -d30s -s "$tmp/absolute.lua" "http://$proxy/small" >/dev/null 2>&1 &
  load+=($!)
  timeout -k 2 40 wrk -t1 -c4 -d30s -s "$tmp/absolute.lua" "http://$proxy/1m" >/dev/null 2>&1 &
  load+=($!)
  for _ in 1 2; do
    curl -s -N --max-time 40 -o /dev/null -x "http://$proxy" "http://$origin/endless" &
    load+=($!)
  done
  started+=("${load[@]}")
  sleep 1.5
  assert_alive "sigterm (before the signal)"
  local open_at_signal
  open_at_signal=$(fd_count)
  t=$(now)
  kill -TERM "$target_pid"
  local deadline=$((SECONDS + stop_seconds))
  while kill -0 "$proxy_pid" 2>/dev/null && [ "$(proc_state "$proxy_pid")" != Z ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail sigterm "corvane did not exit within ${stop_seconds}s of SIGTERM"
    [ "$(proc_state "$target_pid")" != t ] || break  # stopped by gdb at a fault
    sleep 0.1
  done
  for _ in $(seq 300); do kill -0 "$proxy_pid" 2>/dev/null && [ "$(proc_state "$proxy_pid")" != Z ] || break; sleep 0.1; done
  reap
  [ "$ended" = "exit status 0" ] || fail sigterm "corvane did not stop cleanly" "$ended"
  grep -q "Proxy stopped" "$log" || fail sigterm "corvane exited without logging \"Proxy stopped\""
  if grep -Eq "$sanitizer_pattern" "$log"; then fail sigterm "a sanitizer reported a fault"; fi
  printf '%-26s ok %6ss  exit status 0, "Proxy stopped" logged (%d descriptors open at the signal, %d stalled readers)\n' \
    sigterm "$(elapsed_since "$t")" "$open_at_signal" "$stop_stalled_readers"
  for pid in "${load[@]}"; do kill "$pid" 2>/dev/null || true; done
}

# --- hpack-bomb ----------------------------------------------------------------------------------
# HTTP/2 streams whose header block names one 3000-byte HPACK table entry 4000 times (about 7 KB
# sent, 12 MB decoded), sent through a CONNECT to localhost, which the program intercepts from its
# start. Every stream must be reset and none answered; the phase's peak memory is printed, and
# judged like the memory after a phase.
if [ "$short" = 1 ]; then
  hpack_bomb_connections=24 hpack_bombs=20
else
  hpack_bomb_connections=64 hpack_bombs=40
fi
# Writing 5 to clear_refs sets the peak RSS (VmHWM) back to the current one, so VmHWM afterwards is
# the phase's own peak.
reset_peak_rss() { echo 5 >"/proc/$target_pid/clear_refs" 2>/dev/null || true; }
peak_rss_kb() { awk '/^VmHWM/ {print $2}' "/proc/$target_pid/status" 2>/dev/null || echo 0; }
hpack_bomb() {
  # Judged from where it starts: the 9 MiB answers the stall phases' clients read whole stay in the
  # store, within its budget, and are the store's data, not the bombs'. Started at the idle size,
  # the bound is 4x the idle + 200 MB as for every other phase.
  local start peak limit
  start=$(rss_kb)
  [ "$start" -ge "$rss_idle" ] || start=$rss_idle
  limit=$((start + 3 * rss_idle + 200 * 1024))
  reset_peak_rss
  raw_clients hpack-bomb "$hpack_bomb_connections" 8 --bombs "$hpack_bombs"
  peak=$(peak_rss_kb)
  printf '%-26s    peak rss %6d MB during %d connections of %d bombs\n' hpack-bomb $((peak / 1024)) \
    "$hpack_bomb_connections" "$hpack_bombs"
  if [ "$rss_judged" = 1 ] && [ "$peak" -gt "$limit" ]; then
    fail hpack-bomb "peak RSS $((peak / 1024)) MB passed its start $((start / 1024)) MB + 3x the idle $((rss_idle / 1024)) MB + 200 MB"
  fi
}
# --- end of hpack-bomb ---------------------------------------------------------------------------

# --- decrypted clients: tunnels to "localhost", the intercepted host (the SSL list written before
# the start), whose origin is the plain one of ours, so every decrypted answer is the proxy's own.

# The live tasks of one kind (connection, blind-tunnel, mitm, upgrade or prewarm) from the line
# SIGUSR1 makes the proxy log.
live_tasks() {  # kind
  local before after
  before=$(grep -c 'Live proxy tasks: ' "$log" || true)
  kill -USR1 "$target_pid" 2>/dev/null || return 1
  for _ in $(seq 50); do
    after=$(grep -c 'Live proxy tasks: ' "$log" || true)
    [ "$after" -gt "$before" ] && break
    sleep 0.1
  done
  { grep 'Live proxy tasks: ' "$log" || true; } | tail -1 | { grep -oE "[0-9]+ $1\b" || true; } | cut -d' ' -f1
}

# After a phase: no interception or raw-tunnel task may stay once things settle.
check_tasks() {  # phase
  local phase=$1 mitm blind deadline=$((SECONDS + settle_seconds))
  while true; do
    mitm=$(live_tasks mitm) blind=$(live_tasks blind-tunnel)
    [ "${mitm:-x}" = 0 ] && [ "${blind:-x}" = 0 ] && break
    [ "$SECONDS" -lt "$deadline" ] ||
      fail "$phase" "${mitm:-?} interception and ${blind:-?} raw tunnel task(s) still live ${settle_seconds}s after the phase"
    sleep 0.5
  done
}

# The phase's peak RSS, sampled every 0.2 s in the background while it runs.
peak_file="$tmp/peak-rss"
peak_start() {
  echo 0 >"$peak_file"
  (while true; do
    local r
    r=$(rss_kb)
    [ "$r" -gt "$(cat "$peak_file")" ] && echo "$r" >"$peak_file"
    sleep 0.2
  done) &
  peak_pid=$!
  started+=("$peak_pid")
}
peak_stop() {  # phase
  kill "$peak_pid" 2>/dev/null || true
  wait "$peak_pid" 2>/dev/null || true
  printf '%-26s peak rss %6d MB\n' "$1" $(($(cat "$peak_file") / 1024))
}

decrypted_phase() {  # label phase count parallel [extra args]
  local label=$1 t
  shift
  t=$(now)
  peak_start
  raw_clients "$@"
  peak_stop "$label"
  check_tasks "$label"
  check "$label" "$t"
}

decrypted_round() {  # n
  local n=$1
  if [ "$short" = 1 ]; then
    decrypted_phase "round $n decrypted-silent" decrypted-silent "$decrypted_clients" 32 --hold-ms 2000
  else
    # Past the handshake limit (10 s) and the first head's limit (30 s) every one must be closed.
    decrypted_phase "round $n decrypted-silent" decrypted-silent "$decrypted_clients" "$decrypted_clients" \
      --hold-ms 40000 --expect-close 1
  fi
  decrypted_phase "round $n decrypted-slow" decrypted-slow "$slow_clients" 16 --gap-ms 5
  decrypted_phase "round $n stall-reset" stall-reset "$stall_resets" 16
}

# --- start the origin and the proxy
mkdir -p "$tmp/home" "$tmp/run"
# The MCP server is off by default; the mcp-unread phase needs its socket. "localhost" is
# intercepted; every other phase goes to 127.0.0.1, which is not.
data_dir="$tmp/home/Library/Application Support/com.halvik.corvane"
mkdir -p "$data_dir"
echo '{"enabled": true}' >"$data_dir/mcp_settings.json"
echo '[{"id":"soak","host":"localhost","enabled":true}]' >"$data_dir/ssl_hosts.json"
"$origin_bin" 0 2 >"$tmp/origin-port" 2>"$tmp/origin.log" &
origin_pid=$!
started+=("$origin_pid")
for _ in $(seq 100); do [ -s "$tmp/origin-port" ] && break; sleep 0.1; done
origin="127.0.0.1:$(head -1 "$tmp/origin-port")"
[ "$origin" != "127.0.0.1:" ] || { echo "soak: the origin printed no port" >&2; exit 1; }
curl -s --max-time 10 -o "$tmp/expected/small" --create-dirs "http://$origin/small"
curl -s --max-time 10 -o "$tmp/expected/1m" "http://$origin/1m"

start_tls_origin
export HOME="$tmp/home" SPDLOG_LEVEL=${SOAK_LOG_LEVEL:-info} NO_COLOR=1
if [ "$use_gdb" = 1 ]; then
  # gdb writes the port line, its own notes and at a fault every thread's backtrace into the log.
  (cd "$tmp/run" && exec gdb -q -batch -nx -ex 'set startup-with-shell off' -ex 'set print thread-events off' \
    -ex 'handle SIGPIPE nostop noprint pass' -ex 'handle SIGTERM nostop noprint pass' \
    -ex 'handle SIGINT nostop noprint pass' -ex run -ex 'echo \n--- the thread it stopped in:\n' -ex bt \
    -ex 'echo \n--- every thread:\n' -ex 'thread apply all bt' -ex 'quit $_exitcode' \
    --args "$corvane" --port 0 --print-port) >"$log" 2>&1 &
  port_file=$log
else
  (ulimit -c unlimited 2>/dev/null || true; cd "$tmp/run" && exec "$corvane" --port 0 --print-port) \
    >"$tmp/proxy-port" 2>"$log" &
  port_file="$tmp/proxy-port"
fi
proxy_pid=$!
started+=("$proxy_pid")
port=
for _ in $(seq $((start_seconds * 10))); do
  port=$(grep -m1 -E '^[0-9]+$' "$port_file" 2>/dev/null || true)
  [ -n "$port" ] && break
  kill -0 "$proxy_pid" 2>/dev/null || break
  sleep 0.1
done
target_pid=$proxy_pid
if [ "$use_gdb" = 1 ]; then
  target_pid=$(awk '{print $1}' /proc/"$proxy_pid"/task/*/children 2>/dev/null | head -1)
  [ -n "$target_pid" ] && started=("$target_pid" "${started[@]}")
fi
if [ -z "$port" ] || [ -z "$target_pid" ]; then
  kill -0 "$proxy_pid" 2>/dev/null || reap
  fail start "corvane printed no port within ${start_seconds}s" "$ended"
fi
proxy="127.0.0.1:$port"

# wrk through a forward proxy: the request line carries the absolute URL.
echo "wrk.path = \"http://$origin\" .. wrk.path" >"$tmp/absolute.lua"

# The idle counts, once every connection loop has served a connection (each keeps an event loop's
# descriptors from its first one on): one curl per connection, twice round the loops.
loops=$(getconf _NPROCESSORS_ONLN)
for _ in $(seq $((2 * loops))); do fetch /small "$tmp/body" || fail start "the first requests through the proxy failed"; done
sleep 1
fd_idle=$(fd_count)
rss_idle=$(rss_kb)
echo "soak: corvane $proxy (pid $target_pid), origin $origin, $soak_seconds s of rounds$([ "$short" = 1 ] &&
  echo ', short')$([ "$rss_judged" = 0 ] && echo '; a sanitizer build: RSS not judged')"
t=$(now)
check start "$t"

soak_start=$SECONDS
n=1
while true; do
  round "$n"
  [ $((SECONDS - soak_start)) -lt "$soak_seconds" ] || break
  n=$((n + 1))
done
stop_under_load
echo "soak: passed ($n rounds in $((SECONDS - soak_start)) s)"
