#!/usr/bin/env bash
# The desktop program answers --version and --help, refuses unknown arguments, and serves the
# proxy from a data directory under HOME until SIGTERM, stopping cleanly.
set -euo pipefail
bin="$1"
"$bin" --version | grep -Eq '^corvane [0-9]+\.[0-9]+\.[0-9]+$'
"$bin" --help | grep -q 'Usage: corvane'
if "$bin" --bogus >/dev/null 2>&1; then echo "unknown argument accepted"; exit 1; fi

home=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT
HOME="$home" "$bin" --port 0 --print-port >"$home/port" 2>"$home/log" &
pid=$!
for _ in $(seq 100); do [ -s "$home/port" ] && break; sleep 0.1; done
port=$(head -1 "$home/port")
[ -n "$port" ] || { echo "no port printed"; cat "$home/log"; exit 1; }
[ -d "$home/Library/Application Support/com.halvik.corvane" ] || { echo "no data directory"; exit 1; }
# Nothing listens on port 1: the proxy answers 502 itself.
status=$(curl -s -o /dev/null -w '%{http_code}' -x "http://127.0.0.1:$port" http://127.0.0.1:1/)
[ "$status" = 502 ] || { echo "proxy answered $status"; cat "$home/log"; exit 1; }
kill -TERM "$pid"
wait "$pid" || { echo "unclean stop: $?"; cat "$home/log"; exit 1; }
grep -q "Proxy stopped" "$home/log" || { echo "no stop line"; cat "$home/log"; exit 1; }
echo "ok"
