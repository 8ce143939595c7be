#!/usr/bin/env bash
# The desktop program under a display: it opens "main" at 1400x900 with the front end's page, and
# later where the geometry file says, titled in the language of its settings; starts the MCP server
# only when its settings enable it, takes the deep link of a later start, and a SIGTERM quits it as
# the menu's Quit does, the engine shut down once. Skips without a display.
set -euo pipefail
bin="$1"
shot="${2:-}"
if [ -z "${DISPLAY:-}" ] || ! command -v xwininfo >/dev/null; then
  echo "no display or no xwininfo: skipped"
  exit 0
fi
home=$(mktemp -d)
# The desktop entry and the scheme handler go to the user's folders: these, never the real user's.
export XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
data="$home/Library/Application Support/com.halvik.corvane"
sock="$data/mcp/default.sock"

# Whether the main window is at the size (and place) "WxH[+X+Y]" it was given. A window that draws
# its own decoration has an even frame around that size, the same on every side (its resize
# edges: there is no title bar of the toolkit's above the page), and sits inside it at the place.
at() {
  local want="$1" id
  id=$(xwininfo -root -tree | grep -F "\"$title\": (\"corvane\" \"Corvane\")" | awk '{print $1; exit}')
  [ -n "$id" ] || return 1
  xwininfo -id "$id" | awk -v want="$want" '
    /Absolute upper-left X:/ { x = $NF } /Absolute upper-left Y:/ { y = $NF }
    /Width:/ { w = $NF } /Height:/ { h = $NF }
    END {
      n = split(want, p, /[x+]/)
      edge = (w - p[1]) / 2
      if (edge < 0 || edge > 10 || edge != int(edge) || h - p[2] != 2 * edge) exit 1
      if (n == 4 && (x + edge != p[3] || y + edge != p[4])) exit 1
    }'
}

# run: starts the program, waits for its window at the size (and place) $2, checks the MCP socket
# is there or not ($1), quits.
run() {
  local size="$2"
  HOME="$home" "$bin" >"$home/log" 2>&1 &
  pid=$!
  found=
  for _ in $(seq 100); do
    if at "$size"; then
      found=1
      break
    fi
    sleep 0.1
  done
  [ -n "$found" ] || { echo "the main window did not open at $size"; xwininfo -root -tree; cat "$home/log"; exit 1; }
  sleep 2  # the page draws
  # A later start with a link hands it to this one and ends at once.
  HOME="$home" timeout 10 "$bin" corvane://settings/network >"$home/second" 2>&1 || {
    echo "the second start failed"
    cat "$home/second"
    exit 1
  }
  grep -q 'Handed 1 deep link(s) to the running instance' "$home/second" || { cat "$home/second"; exit 1; }
  for _ in $(seq 50); do
    grep -q 'Received deep link (scheme: corvane, command: settings)' "$home/log" && break
    sleep 0.1
  done
  grep -q 'Received deep link (scheme: corvane, command: settings)' "$home/log" || {
    echo "the running instance did not take the link"
    cat "$home/log"
    exit 1
  }
  if [ "$1" = with-mcp ]; then
    [ -S "$sock" ] || { echo "MCP enabled but no socket at start"; cat "$home/log"; exit 1; }
    grep -q 'MCP server started' "$home/log" || { echo "the MCP start was not logged"; cat "$home/log"; exit 1; }
  else
    [ ! -e "$sock" ] || { echo "MCP disabled but a socket at start"; exit 1; }
  fi
  # The tray icon exists (a bare X server has no status-notifier host to show it) or its failure is logged.
  grep -q -E 'The tray icon is (not )?shown|Failed to create system tray: ' "$home/log" || {
    echo "neither the tray icon nor its failure was reported"
    cat "$home/log"
    exit 1
  }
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

title="Corvane - HTTP/HTTPS Proxy Debugger"
run without-mcp 1400x900
# Links opened elsewhere on the desktop reach this program: its entry names it and is the
# scheme's handler.
entry="$XDG_DATA_HOME/applications/corvane.desktop"
grep -qF "Exec=\"$(readlink -f "$bin")\" %u" "$entry" || { echo "no desktop entry naming the program"; cat "$entry"; exit 1; }
if command -v xdg-mime >/dev/null; then
  [ "$(xdg-mime query default x-scheme-handler/corvane)" = corvane.desktop ] || {
    echo "the entry is not the corvane: scheme's handler"
    cat "$home/log"
    exit 1
  }
fi
# The engine was booted in the setup step: its CA is in the data directory.
ls "$data/certs/" | grep -q '\.crt$'
# The exit wrote where the window was; the next start opens it where the file says.
grep -q '"main"' "$data/window_geometry.json" || { echo "no geometry of main saved"; exit 1; }
printf '{"main": {"width": 1200, "height": 700, "x": 100, "y": 50}}\n' >"$data/window_geometry.json"
printf '{"enabled": true, "hideSensitiveData": false}\n' >"$data/mcp_settings.json"
# The main window is titled in the language the settings hold.
printf '{"language": "fr"}\n' >"$data/appearance_settings.json"
title="Corvane - Débogueur de proxy HTTP/HTTPS"
run with-mcp 1200x700+100+50

# With the window, --port and --print-port hold as they do headless: the proxy listens at once
# on the port the system chose, said on standard output, and a client gets through it.
HOME="$home" "$bin" --port 0 --print-port >"$home/out" 2>"$home/err" &
pid=$!
port=
for _ in $(seq 100); do
  port=$(grep -E -m1 '^[0-9]+$' "$home/out" || true)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] && [ "$port" != 0 ] || { echo "no port printed"; cat "$home/out" "$home/err"; exit 1; }
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -x "http://127.0.0.1:$port" http://127.0.0.1:9/ || true)
[ "$code" != 000 ] || { echo "the proxy on port $port did not answer"; cat "$home/out"; exit 1; }
kill -TERM "$pid"
wait "$pid"
pid=
echo "ok"
