#!/usr/bin/env bash
# The real program with every tunnel slot held. Under `ulimit -n 256` it has 64 slots; 64 idle raw
# tunnels to a local origin take them all. A CONNECT to a port where nothing listens must then get
# its 502 and leave all 64 tunnels working; a CONNECT that can be dialled is still admitted, by
# closing one quiet tunnel.
#
#   tests/soak/tunnel_budget.sh <corvane> <corvane_bench_origin>
set -euo pipefail
bin=$1
origin_bin=$2

home=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # The program may still be writing into its home as it ends: removed under it, a folder it
  # filled meanwhile would fail the removal, and with it the check.
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$home"
}
trap cleanup EXIT
# A write into a tunnel the proxy closed must fail the check, not end this shell.
trap '' PIPE

fail() {
  echo "tunnel budget: $1"
  [ -f "$home/log" ] && tail -40 "$home/log"
  exit 1
}

"$origin_bin" 0 1 >"$home/origin-port" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$home/origin-port" ] && break; sleep 0.1; done
origin_port=$(head -1 "$home/origin-port")
[ -n "$origin_port" ] || fail "the origin printed no port"

# Both limits, so the program cannot raise its soft limit past 256.
(ulimit -n 256 && exec env HOME="$home" SPDLOG_LEVEL=debug NO_COLOR=1 "$bin" --port 0 --print-port) \
  >"$home/port" 2>"$home/log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$home/port" ] && break; sleep 0.1; done
port=$(head -1 "$home/port")
[ -n "$port" ] || fail "the program printed no port"
grep -q "Tunnel budget sized to 64 concurrent tunnels" "$home/log" || fail "the budget is not 64 slots"

# connect TARGET: a new connection that sends CONNECT for TARGET; sets fd and status (the answer's
# status line). The answer's head is read to its end, byte by byte, so nothing past it is taken.
connect() {
  exec {fd}<>"/dev/tcp/127.0.0.1/$port"
  printf 'CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n' "$1" "$1" >&"$fd"
  status=
  IFS= read -r -t 10 status <&"$fd" || true
  local line
  while IFS= read -r -t 10 line <&"$fd"; do [ "$line" = $'\r' ] && break; done
}

# working FD: whether a request through the tunnel on FD comes back answered by the origin.
working() {
  printf 'GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >&"$1" 2>/dev/null || return 1
  local line=
  IFS= read -r -t 10 line <&"$1" || return 1
  [[ $line == "HTTP/1.1 200"* ]] || return 1
  while IFS= read -r -t 10 line <&"$1"; do [ "$line" = $'\r' ] && break; done
  local body
  IFS= read -r -t 10 body <&"$1" || return 1
  [ "$body" = "hello, world" ]
}

# count_working: how many of the tunnels still carry a request.
count_working() {
  local n=0 t
  for t in "${tunnels[@]}"; do working "$t" && n=$((n + 1)); done
  echo "$n"
}

tunnels=()
for i in $(seq 64); do
  connect "127.0.0.1:$origin_port"
  [[ $status == "HTTP/1.1 200"* ]] || fail "tunnel $i was answered '$status'"
  tunnels+=("$fd")
done
[ "$(count_working)" = 64 ] || fail "not every tunnel carries a request"
sleep 0.2

connect "127.0.0.1:1"
[[ $status == "HTTP/1.1 502"* ]] || fail "a CONNECT to a closed port was answered '$status'"
exec {fd}>&-
left=$(count_working)
[ "$left" = 64 ] || fail "the failed CONNECT left $left of 64 tunnels working"

connect "127.0.0.1:$origin_port"
[[ $status == "HTTP/1.1 200"* ]] || fail "a CONNECT with every slot held was answered '$status'"
working "$fd" || fail "the tunnel admitted at the limit carries no request"
echo "tunnel budget: passed"
