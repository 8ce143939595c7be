#!/usr/bin/env bash
# The running program and its state files, each on a private HOME: the lines it logs for network
# settings it cannot use (refused by validation, or by the reader with the place of the bad value),
# every line logged before a clean exit, the UTC stamp on the backup of a corrupt scenario registry
# while the local zone is far from UTC, the client catalog written at exit, and a CONNECT to a
# bracketed IPv6 literal that goes through the configured parent proxy (one of ours on 127.0.0.1)
# instead of straight to the address.
set -euo pipefail
shopt -s nullglob
bin="$1"
parent_bin="$2"

pid=
parent_pid=
homes=()
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  if [ -n "$parent_pid" ]; then kill "$parent_pid" 2>/dev/null || true; fi
  rm -rf "${homes[@]}"
}
trap cleanup EXIT

# new_home: a fresh HOME; sets home and data.
new_home() {
  home=$(mktemp -d)
  homes+=("$home")
  data="$home/Library/Application Support/com.halvik.corvane"
  mkdir -p "$data"
}

fail() {
  echo "$1"
  [ -f "$home/log" ] && cat "$home/log"
  exit 1
}

# start [VAR=value...]: runs the proxy on a free port with HOME and the given environment; sets pid
# and port.
start() {
  # The background job truncates the file only once it runs: the port of an earlier start on the
  # same HOME must not be read meanwhile.
  rm -f "$home/port"
  env HOME="$home" "$@" "$bin" --port 0 --print-port >"$home/port" 2>"$home/log" &
  pid=$!
  for _ in $(seq 100); do [ -s "$home/port" ] && break; sleep 0.1; done
  port=$(head -1 "$home/port")
  [ -n "$port" ] || fail "no port printed"
}

# stop: SIGTERM, then a clean exit.
stop() {
  local code=0
  kill -TERM "$pid"
  wait "$pid" || code=$?
  pid=
  [ "$code" = 0 ] || fail "unclean stop: $code"
  grep -q "Proxy stopped" "$home/log" || fail "no stop line"
}

# --- The final flush at exit writes the client catalog, [] when it is empty.
new_home
start
stop
[ "$(cat "$data/client_catalog.json" 2>/dev/null)" = "[]" ] || fail "no empty client catalog written at exit"

# --- The log is written by a thread of its own; whatever was logged before a clean exit is in the
# file: every request's line, and the stop line last of all.
new_home
start
for i in $(seq 300); do printf 'url = "http://127.0.0.1:1/before-exit-%d"\noutput = /dev/null\n' "$i"; done >"$home/urls"
curl -s -x "http://127.0.0.1:$port" -K "$home/urls" || true
stop
received=$(grep -c "Received GET http://127.0.0.1:1/before-exit-" "$home/log" || true)
[ "$received" = 300 ] || fail "$received of the 300 requests' lines reached the log"
tail -1 "$home/log" | grep -q "Proxy stopped" || fail "the stop line is not the log's last: $(tail -1 "$home/log")"

# --- A corrupt scenario registry is backed up under the UTC time, whatever the local zone.
workspaces=("$data"/workspaces/*)
[ "${#workspaces[@]}" = 1 ] || fail "workspace folders after one start: ${workspaces[*]}"
printf '{' >"${workspaces[0]}/scenarios.json"
before=$(date -u +%Y%m%d%H)
start TZ=Asia/Tokyo
stop
after=$(date -u +%Y%m%d%H)
backups=("${workspaces[0]}"/scenarios.corrupt-*.json)
[ "${#backups[@]}" = 1 ] || fail "backups: ${backups[*]}"
stamp=$(basename "${backups[0]}" .json)
stamp=${stamp#scenarios.corrupt-}
[[ "$stamp" =~ ^[0-9]{14}$ ]] || fail "backup stamp $stamp"
[ "${stamp:0:10}" = "$before" ] || [ "${stamp:0:10}" = "$after" ] ||
  fail "backup stamp $stamp is not the UTC time ($before)"

# --- Network settings that do not validate are ignored with the validation's sentence.
new_home
printf '{"parentProxy":{"kind":"http","host":"127.0.0.1","port":0}}' >"$data/network_config.json"
start
stop
grep -qF "Ignoring invalid network config from disk: parent proxy port must be between 1 and 65535" "$home/log" ||
  fail "no line for network settings that do not validate"
[ -f "$data/network_config.json" ] || fail "network settings that do not validate were moved"

# --- A value the reader refuses is named with its place in the file, which is set aside.
for case in '"kind": "http", "port": 65536}|invalid value: integer `65536`, expected u16 at line 3 column 33' \
  '"kind": "http", "port": 1}, "dnsNegativeTtl": 300.0|invalid type: floating point `300.0`, expected u64 at line 3 column 55' \
  '"kind": "HTTP", "port": 1}|unknown variant `HTTP`, expected `http` or `socks5` at line 3 column 18'; do
  new_home
  file="$data/network_config.json"
  printf '{\n  "parentProxy": {"host": "p.test",\n    %s\n}\n' "${case%%|*}" >"$file"
  start
  stop
  grep -qF "Failed to parse $file: ${case#*|}; quarantined corrupt file at $file.corrupt-" "$home/log" ||
    fail "no parse error with its place for: ${case%%|*}"
done

# --- A tunnel to [::1] goes through the parent proxy: only the bare loopback names bypass it.
new_home
"$parent_bin" >"$home/parent" &
parent_pid=$!
for _ in $(seq 100); do [ -s "$home/parent" ] && break; sleep 0.1; done
parent_port=$(head -1 "$home/parent")
[ -n "$parent_port" ] || fail "the parent printed no port"
printf '{"parentProxy":{"kind":"http","host":"127.0.0.1","port":%s}}' "$parent_port" >"$data/network_config.json"
start
# The parent grants the tunnel and closes it, so the TLS that follows fails; only the CONNECT counts.
curl -gs -o /dev/null --max-time 10 -x "http://127.0.0.1:$port" "https://[::1]:8443/" || true
stop
grep -qF "Loaded network config from disk" "$home/log" || fail "the parent proxy settings were not loaded"
grep -q $'^CONNECT \\[::1\\]:8443 HTTP/1.1\r$' "$home/parent" ||
  fail "the parent got no CONNECT for [::1]:8443: $(cat "$home/parent")"

# --- The data directory is its owner's alone, under the usual file-creation mask: a fresh one is
# made with 0700 folders and 0600 files, and one an older version left open to others is narrowed
# at the next start, with a line saying so.
umask 022
# open_entries: the folders that are not 0700 and the files that are not 0600 in the data directory.
open_entries() {
  find "$data" \( \( -type d ! -perm 0700 \) -o \( -type f ! -perm 0600 \) \) -print
}
home=$(mktemp -d)
homes+=("$home")
data="$home/Library/Application Support/com.halvik.corvane"
start
stop
[ -f "$data/certs/quorlin-ca.key" ] || fail "no CA made in the fresh data directory"
[ -z "$(open_entries)" ] || fail "a fresh data directory is open to others: $(open_entries)"
workspaces=("$data"/workspaces/*)
printf '[]' >"${workspaces[0]}/block_rules.json"
chmod -R go+rX "$data"
[ -n "$(open_entries)" ] || fail "the test could not widen the data directory"
start
stop
[ -z "$(open_entries)" ] || fail "an older data directory stayed open to others: $(open_entries)"
grep -qE "Restricted [0-9]+ folders and [0-9]+ files in $data to their owner alone" "$home/log" ||
  fail "no line for the narrowed data directory"
echo "ok"
