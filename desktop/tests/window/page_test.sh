#!/usr/bin/env bash
# The real program's window under a display shows the front end's built page, not a placeholder:
# the shell's window probe (CORVANE_WINDOW_PROBE) reports the page's title and the elements React
# rendered into #root. When the page has started the proxy on the configured port, an exchange
# curl sends through it must appear as a row ([data-testid="traffic-row"]). Skips without a display.
# Usage: page_test.sh <corvane> [screenshot tool] [screenshot.png]
set -euo pipefail
bin="$1"
shot_tool="${2:-}"
shot="${3:-}"
if [ -z "${DISPLAY:-}" ]; then
  echo "no display: skipped"
  exit 0
fi
home=$(mktemp -d)
pid=
origin=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  if [ -n "$origin" ]; then kill "$origin" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
log="$home/log"

# shellcheck source=window_lib.sh
. "$(dirname "$0")/window_lib.sh"
configure_port

HOME="$home" CORVANE_WINDOW_PROBE=$'#root > *\n[data-testid="traffic-row"]' "$bin" >"$log" 2>&1 &
pid=$!
wait_for 'Window probe: main shows "Corvane" with [1-9][0-9]* element\(s\) matching #root > \*' 300 || {
  echo "the main window does not show the built page"
  cat "$log"
  exit 1
}
echo "the window shows the built page"

# The configured port, once the page has started the proxy on it.
started=
for _ in $(seq 50); do
  if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/" 2>/dev/null || [ $? -ne 7 ]; then
    started=1
    break
  fi
  sleep 0.1
done
if [ -n "$started" ]; then
  start_origin hello
  curl -s --noproxy '' -x "http://127.0.0.1:$port" "http://127.0.0.1:$origin_port/smoke" >/dev/null
  wait_for 'Window probe: main shows "[^"]*" with [1-9][0-9]* element\(s\) matching \[data-testid="traffic-row"\]' 100 || {
    echo "the exchange curl sent is not listed in the window"
    cat "$log"
    exit 1
  }
  echo "the window lists the exchange"
else
  echo "the page has not started the proxy: the traffic row is not checked"
fi
if [ -n "$shot_tool" ] && [ -n "$shot" ]; then
  sleep 1
  "$shot_tool" "$shot"
fi
kill -TERM "$pid"
wait "$pid" || true
pid=
