#!/usr/bin/env bash
# The desktop program under a display: it opens "main" at 1400x900 with the placeholder page, starts
# the MCP server only when its settings enable it, and a SIGTERM quits it as the menu's Quit does,
# the engine shut down once. Skips without a display.
set -euo pipefail
bin="$1"
shot="${2:-}"
if [ -z "${DISPLAY:-}" ] || ! command -v xwininfo >/dev/null; then
  echo "no display or no xwininfo: skipped"
  exit 0
fi
home=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
data="$home/Library/Application Support/com.halvik.corvane"
sock="$data/mcp/default.sock"

# run: starts the program, waits for its window, checks the MCP socket is there or not ($1), quits.
run() {
  HOME="$home" "$bin" >"$home/log" 2>&1 &
  pid=$!
  found=
  for _ in $(seq 100); do
    if xwininfo -root -tree | grep -q '"Corvane - HTTP/HTTPS Proxy Debugger": ("corvane" "Corvane")  1400x900'; then
      found=1
      break
    fi
    sleep 0.1
  done
  [ -n "$found" ] || { echo "the main window did not open at 1400x900"; xwininfo -root -tree; cat "$home/log"; exit 1; }
  sleep 2  # the page draws
  if [ "$1" = with-mcp ]; then
    [ -S "$sock" ] || { echo "MCP enabled but no socket at start"; cat "$home/log"; exit 1; }
  else
    [ ! -e "$sock" ] || { echo "MCP disabled but a socket at start"; exit 1; }
  fi
  if [ -n "${CORVANE_SCREENSHOT_TOOL:-}" ] && [ -n "$shot" ]; then "$CORVANE_SCREENSHOT_TOOL" "$shot"; fi
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  pid=
  [ "$status" -eq 0 ] || { echo "exit status $status"; cat "$home/log"; exit 1; }
  [ "$(grep -c 'App exiting, cleaning up resources...' "$home/log")" -eq 1 ] || {
    echo "shutdown not logged once"
    cat "$home/log"
    exit 1
  }
}

run without-mcp
# The engine was booted in the setup step: its CA is in the data directory.
ls "$data/certs/" | grep -q '\.crt$'
printf '{"enabled": true, "hideSensitiveData": false}\n' >"$data/mcp_settings.json"
run with-mcp
echo "ok"
