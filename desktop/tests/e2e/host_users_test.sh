#!/usr/bin/env bash
# The end-to-end test host serves its page, and the call key inside it, to its own user only: a
# second user on the machine gets no page, no key and no call, so it can neither write into the
# first user's home nor read the data directory. Run as root the second user is "nobody"; run as
# anyone else there is no second user to be, and the test skips (77).
set -euo pipefail
host="$1"
command -v curl >/dev/null || { echo "no curl"; exit 77; }

pid=
work=$(mktemp -d)
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/home"
# The host ends when its standard input closes: a pipe this script holds until it ends.
mkfifo "$work/in"
HOME="$work/home" "$host" <"$work/in" >"$work/out" 2>"$work/err" &
pid=$!
exec 3>"$work/in"
for _ in $(seq 300); do grep -q '^listening on ' "$work/out" && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$work/out")
[ -n "$url" ] || { echo "the host did not listen"; cat "$work/err"; exit 1; }

# Its own user gets the page with the key in it, and calls with the key run.
key=$(curl -fsS "$url" | sed -n 's/.*const key = "\([0-9a-f]*\)".*/\1/p')
[ -n "$key" ] || { echo "the host's own user got no key in the page"; exit 1; }
answer=$(curl -fsS -X POST --data "{\"cmd\":\"plugin:app|name\",\"key\":\"$key\",\"args\":{}}" "${url}__corvane/invoke")
[ "$answer" = '{"ok":true,"value":"Corvane"}' ] || { echo "the own user's call: $answer"; exit 1; }

if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null || ! id nobody >/dev/null 2>&1; then
  echo "not root: no second user to try as"
  exit 77
fi
as_nobody() { setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups "$@"; }

# A second user's GET gets no page and no key: the connection is closed unanswered.
if page=$(as_nobody curl -sS --max-time 10 "$url" 2>&1); then
  echo "a second user got an answer: $page"
  exit 1
fi
case "$page" in *"$key"*) echo "a second user read the key"; exit 1 ;; esac
# Nor does it get a call through with the key it has been told.
target="$work/home/.bashrc"
body="{\"cmd\":\"plugin:fs|write_text_file\",\"key\":\"$key\",\"args\":{\"path\":\"$target\",\"contents\":\"x\"}}"
if as_nobody curl -sS --max-time 10 -X POST --data "$body" "${url}__corvane/invoke" >/dev/null 2>&1; then
  echo "a second user's call was answered"
  exit 1
fi
[ ! -e "$target" ] || { echo "a second user wrote into the home folder"; exit 1; }
for path in "" __corvane/events?key=$key; do
  if as_nobody curl -sS --max-time 10 "${url}${path}" >/dev/null 2>&1; then
    echo "a second user was answered at /$path"
    exit 1
  fi
done
grep -q "refused a connection from user $(id -u nobody)" "$work/err" || {
  echo "the refusals were not logged"
  cat "$work/err"
  exit 1
}
# The host's own user is still served after the refusals.
curl -fsS "$url" | grep -q "const key = \"$key\""
echo "ok"
