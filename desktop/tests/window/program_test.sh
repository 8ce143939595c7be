#!/usr/bin/env bash
# The desktop program under a display: it opens "main" at 1400x900 with the placeholder page, and a
# SIGTERM quits it as the menu's Quit does, the engine shut down once. Skips without a display.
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
if [ -n "${CORVANE_SCREENSHOT_TOOL:-}" ] && [ -n "$shot" ]; then "$CORVANE_SCREENSHOT_TOOL" "$shot"; fi
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || { echo "exit status $status"; cat "$home/log"; exit 1; }
[ "$(grep -c 'App exiting, cleaning up resources...' "$home/log")" -eq 1 ] || { echo "shutdown not logged once"; cat "$home/log"; exit 1; }
# The data directory was booted: the engine wrote its CA before the window opened.
ls "$home/Library/Application Support/com.halvik.corvane/certs/" | grep -q '\.crt$'
echo "ok"
