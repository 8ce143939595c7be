#!/usr/bin/env bash
# The real program's main window at the 1400x900 it opens with, read back as a person sees it: a
# screenshot of the display, read by OCR (tesseract). With an exchange selected and the inspector
# open at its default width, all nine headers of the traffic list are drawn in one row, in their
# order, and the toolbar's words are not covered by the window's own buttons; with the Sessions
# area, then the Rules area, open, the list still draws at least eight rows. Clicks go where the
# OCR found the words, as a person's would (xdotool). Skips without a display, tesseract or xdotool
# (scripts/install-deps.sh installs them).
# Usage: layout_test.sh <corvane> <screenshot tool> [folder to keep the screenshots in]
set -euo pipefail
bin="$1"
shot_tool="$2"
keep="${3:-}"
if [ -z "${DISPLAY:-}" ]; then
  echo "no display: skipped"
  exit 0
fi
for tool in tesseract xdotool xwininfo python3 curl; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing: skipped (scripts/install-deps.sh installs it)"
    exit 0
  fi
done
home=$(mktemp -d)
export XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
pid=
origin=
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  if [ -n "$origin" ]; then kill "$origin" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
log="$home/log"
# One reader thread: a loaded machine's cores are not the test's to take.
export OMP_THREAD_LIMIT=1

fail() {
  echo "$1"
  if [ -n "$keep" ] && [ -f "$home/shot.png" ]; then cp "$home/shot.png" "$keep/layout-failed.png"; fi
  grep -v '\[debug\]' "$log" | tail -40
  exit 1
}

# shellcheck source=window_lib.sh
. "$(dirname "$0")/window_lib.sh"
# probe <selector> <count regex>: the window probe's last word on the selector matches the count,
# within one generous deadline (a loaded machine draws late).
probe() {
  local sel="$1" want="$2"
  for _ in $(seq 600); do
    local last
    last=$(grep -F "matching $sel" "$log" | tail -1 | sed -nE 's/.* with ([0-9]+) element\(s\) matching .*/\1/p')
    [[ "$last" =~ ^($want)$ ]] && return 0
    sleep 0.1
  done
  return 1
}

configure_port
rows='[data-testid="traffic-row"]'
inspector='[data-testid="inspector"]'
sessions='[data-testid="sessions-panel"]'
rules='[data-testid="rules-panel"]'
HOME="$home" CORVANE_WINDOW_PROBE="$rows"$'\n'"$inspector"$'\n'"$sessions"$'\n'"$rules" "$bin" >"$log" 2>&1 &
pid=$!
wait_for "Window probe: main shows \"[^\"]*\" with 0 element\\(s\\) matching \\[data-testid=\"traffic-row\"\\]" 600 ||
  fail "the main window does not show the traffic list"

start_origin fits || fail "the local origin did not start"
# The proxy the page starts on the configured port takes the first request once it listens.
through() {
  curl -s -o /dev/null --noproxy '' --max-time 10 -x "http://127.0.0.1:$port" "http://127.0.0.1:$origin_port$1"
}
for _ in $(seq 300); do
  code=0
  through /fit/row01 || code=$?
  [ "$code" -ne 7 ] && break
  sleep 0.1
done
[ "$code" -eq 0 ] || fail "the page did not start the proxy on port $port (curl: $code)"
for i in $(seq -w 2 20); do through "/fit/row$i" || fail "curl through the proxy failed"; done
probe "$rows" '20' || fail "the list does not hold the 20 exchanges"

# read_screen <name>: a screenshot twice the display's size, and the words tesseract reads on it,
# one a line as "left top width height text" in the display's own pixels.
read_screen() {
  "$shot_tool" "$home/shot.png" 2 || fail "no screenshot"
  if [ -n "$keep" ]; then cp "$home/shot.png" "$keep/layout-$1.png"; fi
  tesseract "$home/shot.png" - --psm 6 tsv 2>/dev/null |
    awk -F'\t' 'NR > 1 && $12 ~ /[^ ]/ && $11 > 30 { printf "%d %d %d %d %s\n", $7 / 2, $8 / 2, $9 / 2, $10 / 2, $12 }' \
      >"$home/words"
}
# read_until <name> <check...>: reads the screen until the check holds, within one deadline: the
# page paints what its state says a moment after the probe sees that state.
read_until() {
  local name="$1"
  shift
  for _ in $(seq 20); do
    read_screen "$name"
    "$@" && return 0
    sleep 0.5
  done
  return 1
}
# click_word <regex> [top|bottom]: clicks the middle of the highest (or lowest) word matching it,
# as read last.
click_word() {
  local at
  at=$(awk -v re="^($1)$" '$5 ~ re { print $2, $1 + int($3 / 2), $2 + int($4 / 2) }' "$home/words" | sort -n |
    { if [ "${2:-top}" = top ]; then head -1; else tail -1; fi; } | cut -d' ' -f2-)
  [ -n "$at" ] || fail "no word \"$1\" on the screen to click: $(tr '\n' ' ' <"$home/words")"
  # shellcheck disable=SC2086
  xdotool mousemove $at click 1
}
# headers: the column headers read in one row, left to right, among the expected names.
headers() {
  python3 - "$home/words" <<'PY'
import sys
names = ["Status", "Method", "Host", "Path", "Type", "Size", "Duration", "Client", "Time"]
words = []
for line in open(sys.argv[1]):
    x, y, w, h, text = line.split(" ", 4)
    text = text.strip().strip("▲▼'‘’\"")
    # The sorted column's arrow is read as a letter or two stuck to its name ("Times", "Time4").
    for name in names:
        if text.startswith(name) and len(text) <= len(name) + 2:
            text = name
            break
    words.append((int(x), int(y), text))
best = []
for x0, y0, t0 in words:
    if t0 != "Status":
        continue
    row = sorted((x, t) for x, y, t in words if abs(y - y0) <= 6 and x >= x0 and t in names)
    seen = []
    for _, t in row:
        if t not in seen:
            seen.append(t)
    if len(seen) > len(best):
        best = seen
print(" ".join(best))
PY
}
kAllHeaders="Status Method Host Path Type Size Duration Client Time"
all_headers() { [ "$(headers)" = "$kAllHeaders" ] && grep -qE ' Overview$' "$home/words"; }
# rows_drawn: the list's rows read on the screen, by their method under the Method header.
rows_drawn() {
  awk '$5 == "Method" && !mx { mx = $1; my = $2 } { w[NR] = $0 }
       END { n = 0; for (i in w) { split(w[i], f, " "); if (f[5] == "GET" && f[2] > my + 8 && f[1] >= mx - 12 && f[1] <= mx + 12) n++ } print n }' \
    "$home/words"
}
eight_rows() { [ "$(rows_drawn)" -ge 8 ]; }
# The toolbar's words on the row of its Compare button, none under the window's buttons: Tools,
# the last of them and the one beside those buttons, is read whole. The words checked are the ones
# tesseract reads with a high confidence; "Export HAR", beside its menu's arrow, reads at about
# half of it and drops under the reader's bar in some runs (the row's other text, the port
# number among it, moves the reading).
toolbar_readable() {
  local row
  row=$(awk '$5 == "Compare" { y = $2 } { w[NR] = $0 }
             END { for (i in w) { split(w[i], f, " "); if (y && f[2] >= y - 6 && f[2] <= y + 6) print f[5] } }' "$home/words")
  for word in Sessions Compare Tools; do grep -qx "$word" <<<"$row" || return 1; done
}

# The first row: its method, under the Method header.
first_row() {
  awk '$5 == "Method" && !mx { mx = $1; my = $2 }
       $5 == "GET" && mx && $2 > my + 8 && $1 >= mx - 12 && $1 <= mx + 12 && (!y || $2 < y) { x = $1 + int($3 / 2); y = $2 + int($4 / 2) }
       END { if (y) print x, y }' "$home/words"
}
read_until list eight_rows || fail "the list's rows are not drawn"
# shellcheck disable=SC2046
xdotool mousemove $(first_row) click 1
probe "$inspector" '[1-9][0-9]*' || fail "selecting a row did not open the inspector"
read_until inspector all_headers ||
  fail "with the inspector open, the list's headers read \"$(headers)\", not all nine"
echo "with the inspector open, all nine headers are drawn: $(headers)"
# The window's own buttons float over the page's top corner: the toolbar leaves them room.
read_until toolbar toolbar_readable || fail "a word of the toolbar is not readable (under the window's buttons?): $(tr '\n' ' ' <"$home/words")"
echo "the toolbar's words are all readable beside the window's buttons"

click_word Sessions top
probe "$sessions" '1' || fail "the Sessions area did not open"
read_until sessions eight_rows || fail "with the Sessions area open the list draws $(rows_drawn) rows, under 8"
echo "with the Sessions area open, the list draws $(rows_drawn) rows"
click_word Sessions top
probe "$sessions" '0' || fail "the Sessions area did not close"

# The Rules button moves down as the Sessions area goes: it is clicked once two reads find it in
# the same place.
rules_at() { awk '$5 == "Rules" { print $2, $1 }' "$home/words" | sort -n | tail -1; }
last_rules=
rules_settled() {
  local now
  now=$(rules_at)
  if [ -n "$now" ] && [ "$now" = "$last_rules" ]; then return 0; fi
  last_rules=$now
  return 1
}
read_until closed rules_settled || fail "the Rules button does not stay in one place: $(tr '\n' ' ' <"$home/words")"
click_word Rules bottom
probe "$rules" '1' || fail "the Rules area did not open"
read_until rules eight_rows || fail "with the Rules area open the list draws $(rows_drawn) rows, under 8"
echo "with the Rules area open, the list draws $(rows_drawn) rows"

kill -TERM "$pid"
wait "$pid" || true
pid=
