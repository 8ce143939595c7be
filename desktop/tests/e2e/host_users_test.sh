#!/usr/bin/env bash
# The end-to-end test host serves its page, and the call key inside it, to its own user only: a
# second user on the machine gets no page, no key and no call, so it can neither write into the
# first user's home nor read the data directory. Nor does anyone the host's own proxy serves: what
# the proxy forwards here comes from the host's own user. Run as root the second user is "nobody";
# run as anyone else there is no second user to be, and the test skips (77) after the proxy's part.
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

mkdir -p "$work/home/Downloads"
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

# The page's proxy, started as the page starts it.
call() { curl -fsS -X POST --data "{\"cmd\":\"$1\",\"key\":\"$key\",\"args\":$2}" "${url}__corvane/invoke"; }
port=$(call get_proxy_status '{}' | sed -n 's/.*"port":\([0-9]*\).*/\1/p')
call start_proxy "{\"port\":$port}" | grep -q '"isRunning":true' || {
  echo "the proxy did not start"
  exit 1
}
proxied() { curl -sS --max-time 10 --noproxy '' -x "http://127.0.0.1:$port" "$@" 2>&1 || true; }
# The page, and its key, are not served to whoever reaches the proxy: forwarded nor tunnelled.
for how in "" -p; do
  page=$(proxied $how "$url")
  case "$page" in *"$key"*) echo "the page's key was served through the proxy ($how): $page"; exit 1 ;; esac
done
# Nor is a call with the key, or the event stream, through a tunnel.
dropped="$work/home/Downloads/dropped.txt"
body="{\"cmd\":\"plugin:fs|write_text_file\",\"key\":\"$key\",\"args\":{\"path\":\"$dropped\",\"contents\":\"x\"}}"
for how in "" -p; do
  answer=$(proxied $how -X POST --data "$body" "${url}__corvane/invoke")
  case "$answer" in *'"ok"'*) echo "a call through the proxy ($how) was answered: $answer"; exit 1 ;; esac
done
[ ! -e "$dropped" ] || { echo "a call through the proxy wrote into Downloads"; exit 1; }
events=$(proxied -p --max-time 3 "${url}__corvane/events?key=$key")
case "$events" in *"event-stream"* | ":"*) echo "the event stream was served through a tunnel"; exit 1 ;; esac
grep -q "refused a connection from this host's own engine" "$work/err" || {
  echo "the proxy's connections were not refused"
  cat "$work/err"
  exit 1
}
# The owner's own calls still run.
[ "$(call plugin:app\|name '{}')" = '{"ok":true,"value":"Corvane"}' ] || { echo "the owner's call failed"; exit 1; }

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
