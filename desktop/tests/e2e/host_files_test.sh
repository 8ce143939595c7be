#!/usr/bin/env bash
# The end-to-end test host's file commands as a page calls them: a FIFO in the download folder is
# refused at once, and the calls behind it are answered, where a read that waited for the FIFO's
# writer would hold the shell's thread and every call after it; a hard link in the folder to a file
# outside it is replaced by the write, never written through.
set -euo pipefail
host="$1"
command -v curl >/dev/null || { echo "no curl"; exit 77; }

pid=
work=$(mktemp -d)
cleanup() {
  # A host held in a FIFO's open is let go first, so it can end.
  [ -p "$work/home/Downloads/pipe" ] && timeout 2 sh -c ": <>'$work/home/Downloads/pipe'" || true
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home/Downloads"
mkfifo "$work/in"
HOME="$work/home" "$host" <"$work/in" >"$work/out" 2>"$work/err" &
pid=$!
exec 3>"$work/in"
for _ in $(seq 300); do grep -q '^listening on ' "$work/out" && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$work/out")
[ -n "$url" ] || { echo "the host did not listen"; cat "$work/err"; exit 1; }
key=$(curl -fsS "$url" | sed -n 's/.*const key = "\([0-9a-f]*\)".*/\1/p')
[ -n "$key" ] || { echo "no key in the page"; exit 1; }
# Generous limits: they only end calls that would otherwise never be answered.
call() {
  curl -sS --max-time 30 -X POST --data "{\"cmd\":\"$1\",\"key\":\"$key\",\"args\":$2}" "${url}__corvane/invoke" ||
    true
}

pipe="$work/home/Downloads/pipe"
mkfifo "$pipe"
call plugin:fs\|read_text_file "{\"path\":\"$pipe\"}" >"$work/read" &
reader=$!
# Asked once the read has had its turn on the shell's thread (a moment is plenty; were it not, the
# read's own answer below still shows a wait).
sleep 1
status=$(call get_proxy_status '{}')
wait "$reader"
case "$status" in '{"ok":true,'*) ;; *) echo "get_proxy_status behind the FIFO's read: $status"; exit 1 ;; esac
expected="{\"ok\":false,\"value\":\"refused $pipe: it is a FIFO, and only regular files are read or written here\"}"
[ "$(cat "$work/read")" = "$expected" ] || { echo "the FIFO's read: $(cat "$work/read")"; exit 1; }

echo "# the user's own" >"$work/home/.bashrc"
ln "$work/home/.bashrc" "$work/home/Downloads/x"
answer=$(call plugin:fs\|write_text_file "{\"path\":\"$work/home/Downloads/x\",\"contents\":\"written\"}")
[ "$answer" = '{"ok":true,"value":null}' ] || { echo "the write: $answer"; exit 1; }
[ "$(cat "$work/home/Downloads/x")" = written ] || { echo "the link's name was not written"; exit 1; }
[ "$(cat "$work/home/.bashrc")" = "# the user's own" ] || { echo "the write went through the hard link"; exit 1; }
echo "ok"
