#!/usr/bin/env bash
# The desktop program answers --version and --help (naming the launch links it takes), refuses
# unknown arguments, and serves the proxy from a data directory under HOME until SIGTERM or SIGHUP,
# stopping cleanly either way, without loading the window's toolkit; a data directory whose state
# files are folders still gives a proxy that answers, and no start makes a further workspace for them.
set -euo pipefail
shopt -s nullglob
bin="$1"
"$bin" --version | grep -Eq '^corvane [0-9]+\.[0-9]+\.[0-9]+$'
"$bin" --help | grep -q 'Usage: corvane'
# The help names the launch links the program takes, and a link is taken in any letter case.
"$bin" --help | grep -q 'Usage: corvane .*\[URL\.\.\.\]'
"$bin" --help | grep -q '"corvane:" or "corvane-dev:" scheme'
"$bin" --help | grep -q 'corvane://settings/SECTION'
"$bin" CORVANE://settings/network Corvane-Dev://mcp/connect?client=cursor --version | grep -q '^corvane '
if "$bin" --bogus >/dev/null 2>&1; then echo "unknown argument accepted"; exit 1; fi

pid=
homes=()
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "${homes[@]}"
}
trap cleanup EXIT

# start HOME: runs the proxy on a free port; sets pid and port.
start() {
  local home="$1"
  rm -f "$home/port"  # the background redirect truncates it only once the child runs
  HOME="$home" "$bin" --port 0 --print-port >"$home/port" 2>"$home/log" &
  pid=$!
  for _ in $(seq 100); do [ -s "$home/port" ] && break; sleep 0.1; done
  port=$(head -1 "$home/port")
  [ -n "$port" ] || { echo "no port printed"; cat "$home/log"; exit 1; }
}

# answers HOME: nothing listens on port 1, so the proxy answers 502 itself.
answers() {
  local status
  status=$(curl -s -o /dev/null -w '%{http_code}' -x "http://127.0.0.1:$port" http://127.0.0.1:1/)
  [ "$status" = 502 ] || { echo "proxy answered $status"; cat "$1/log"; exit 1; }
}

# stop HOME SIGNAL: the drain runs and the process exits with status 0.
stop() {
  local home="$1" signal="$2" code=0
  kill -"$signal" "$pid"
  wait "$pid" || code=$?
  pid=
  [ "$code" = 0 ] || { echo "unclean stop on SIG$signal: $code"; cat "$home/log"; exit 1; }
  grep -q "Proxy stopped" "$home/log" || { echo "no stop line after SIG$signal"; cat "$home/log"; exit 1; }
}

home=$(mktemp -d)
homes+=("$home")
data="$home/Library/Application Support/com.halvik.corvane"
start "$home"
[ -d "$data" ] || { echo "no data directory"; exit 1; }
[ -f "$data/certs/quorlin-ca.crt" ] || { echo "no CA written before listening"; cat "$home/log"; exit 1; }
[ -f "$data/instance.lock" ] || { echo "no data-directory lock file"; ls "$data"; exit 1; }
[ -s "$data/analytics_distinct_id.txt" ] || { echo "no analytics id"; ls "$data"; exit 1; }
answers "$home"
# Without a display the window's toolkit is never loaded: mapped at start it held about 40 MiB.
if grep -Eq '/lib(gtk-3|webkit2gtk-4\.1|javascriptcoregtk-4\.1)\.so' "/proc/$pid/maps"; then
  echo "a run without a window mapped the toolkit"
  exit 1
fi
stop "$home" TERM

# A closing terminal stops the proxy as SIGTERM does.
start "$home"
answers "$home"
stop "$home" HUP

# Folders where the workspace registry and a workspace's scenario registry belong. (Permission bits
# would not stop a root test run from reading; a folder stops every reader.)
home=$(mktemp -d)
homes+=("$home")
data="$home/Library/Application Support/com.halvik.corvane"
mkdir -p "$data/workspaces.json/inside"
start "$home"
answers "$home"
stop "$home" HUP
workspaces=("$data"/workspaces/*)
[ "${#workspaces[@]}" = 1 ] || { echo "workspace folders after one start: ${workspaces[*]}"; exit 1; }
[ -f "$data/workspaces.json" ] || { echo "no workspace registry written"; cat "$home/log"; exit 1; }
rm -f "${workspaces[0]}/scenarios.json"
mkdir -p "${workspaces[0]}/scenarios.json/inside"
start "$home"
answers "$home"
stop "$home" TERM
workspaces=("$data"/workspaces/*)
[ "${#workspaces[@]}" = 1 ] || { echo "workspace folders after two starts: ${workspaces[*]}"; exit 1; }
[ -f "${workspaces[0]}/scenarios.json" ] || { echo "no scenario registry written"; cat "$home/log"; exit 1; }
# What was in the way is kept beside, never deleted.
for kept in "$data/workspaces.json.unreadable-*/inside" "${workspaces[0]}/scenarios.corrupt-*.json/inside"; do
  compgen -G "$kept" >/dev/null || { echo "nothing kept at $kept"; ls -R "$data"; exit 1; }
done

# A certificate authority that cannot be opened ends the proxy's run at once, and the start fails
# with its error: no port is printed.
home=$(mktemp -d)
homes+=("$home")
data="$home/Library/Application Support/com.halvik.corvane"
mkdir -p "$data"
echo "not a folder" >"$data/certs"
code=0
HOME="$home" timeout 20 "$bin" --port 0 --print-port >"$home/port" 2>"$home/log" || code=$?
[ "$code" = 1 ] || { echo "start without a usable CA ended with $code"; cat "$home/log"; exit 1; }
[ ! -s "$home/port" ] || { echo "listened without a usable CA"; exit 1; }
grep -q "Failed to generate CA certificate at startup" "$home/log" || { echo "no boot CA error line"; cat "$home/log"; exit 1; }
grep -q "Cannot start the proxy on port 0: Certificate error" "$home/log" ||
  { echo "no start CA error line"; cat "$home/log"; exit 1; }
grep -q "Proxy server error: Certificate error" "$home/log" || { echo "no run error line"; cat "$home/log"; exit 1; }
# A host on the SSL list is decrypted: its TLS ends at the proxy with a leaf the run's CA signs
# (here one that carries the self-signed origin's fault, which curl -k accepts), and the request
# goes on to the origin over TLS.
home=$(mktemp -d)
homes+=("$home")
data="$home/Library/Application Support/com.halvik.corvane"
mkdir -p "$data"
echo '[{"id":"local","host":"localhost","enabled":true}]' >"$data/ssl_hosts.json"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$home/origin.key" \
  -out "$home/origin.crt" -subj /CN=localhost -addext subjectAltName=DNS:localhost -days 2 >/dev/null 2>&1
# s_server takes a free port itself and names it on its "ACCEPT 127.0.0.1:PORT" line: a port picked
# at random here is often taken on a busy machine, and s_server then exits at once.
# The file exists before the background redirect opens it, so the first look at it cannot fail.
: >"$home/origin.out"
openssl s_server -accept 127.0.0.1:0 -cert "$home/origin.crt" -key "$home/origin.key" -www \
  >"$home/origin.out" 2>&1 &
origin=$!
trap 'kill $origin 2>/dev/null || true; cleanup' EXIT
origin_port=""
for _ in $(seq 100); do
  origin_port=$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$home/origin.out" | head -1)
  [ -n "$origin_port" ] && break
  kill -0 "$origin" 2>/dev/null || break
  sleep 0.1
done
[ -n "$origin_port" ] || { echo "openssl s_server did not start"; cat "$home/origin.out"; exit 1; }
start "$home"
body=""
# The proxy's own 502 text is no answer: only the origin's page ends the wait.
for _ in $(seq 50); do
  body=$(curl -sk -x "http://127.0.0.1:$port" "https://localhost:$origin_port/" || true)
  case "$body" in *"<HTML>"*) break ;; esac
  sleep 0.1
done
case "$body" in *"<HTML>"*) ;; *) echo "no decrypted answer: $body"; cat "$home/log"; exit 1 ;; esac
grep -q "TLS connection established with client for localhost" "$home/log" ||
  { echo "the tunnel was not decrypted"; cat "$home/log"; exit 1; }
stop "$home" TERM
echo "ok"
