#!/usr/bin/env bash
# Interception benchmark: a TLS origin of ours (HTTP/2 and HTTP/1.1 by ALPN) measured by our own
# load client directly and then through corvane with the origin's host on the SSL list, so every
# request is decrypted, run through the exchange flow and encrypted again. Three loads, each in
# the same run against the same origin: keep-alive HTTP/1.1, keep-alive HTTP/2 (streams in flight
# per connection), and a new tunnel per request (CONNECT, TLS handshake with a leaf that is already
# cached, one request). Prints requests per second, p50/p99 latency, the through-proxy/direct ratio
# per load and the proxy's peak memory. wrk and h2load cannot use a proxy, hence the client.
#   bench/mitm_bench.sh [build-dir]        (configure the build with -DCORVANE_BENCH=ON)
# Knobs: SECONDS_EACH (5), CONNECTIONS (16), STREAMS (16, per HTTP/2 connection), TUNNEL_WORKERS (8),
# THREADS (2, of the load client), SPDLOG_LEVEL (warn, of the proxy), ORIGIN_ALPN (h2; "http/1.1" makes
# the origin refuse HTTP/2, so the proxy reaches it over a pool of HTTP/1.1 connections instead of
# the one HTTP/2 connection it keeps per origin).
set -euo pipefail

build=${1:-build}
seconds=${SECONDS_EACH:-5}
connections=${CONNECTIONS:-16}
streams=${STREAMS:-16}
tunnel_workers=${TUNNEL_WORKERS:-8}
threads=${THREADS:-2}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
bin="$root/$build/bench"

cmake --build "$root/$build" --target corvane_bench_tls_origin corvane_mitm_load corvane >/dev/null

out=$(mktemp -d)
origin_pid=
proxy_pid=
trap 'kill $origin_pid $proxy_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$out"' EXIT

# The origin's certificate authority and its leaf for localhost; the proxy trusts the authority
# upstream through SSL_CERT_FILE, the direct runs through --ca.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$out/ca.key" -out "$out/ca.crt" \
  -subj "/CN=Corvane Bench Origin CA" -days 2 -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign >/dev/null 2>&1
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$out/leaf.key" -out "$out/leaf.csr" \
  -subj /CN=localhost >/dev/null 2>&1
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
  >"$out/leaf.ext"
openssl x509 -req -in "$out/leaf.csr" -CA "$out/ca.crt" -CAkey "$out/ca.key" -CAcreateserial -days 2 \
  -extfile "$out/leaf.ext" -out "$out/leaf.crt" >/dev/null 2>&1

"$bin/corvane_bench_tls_origin" "$out/leaf.crt" "$out/leaf.key" 0 2 "${ORIGIN_ALPN:-h2}" >"$out/origin-port" &
origin_pid=$!
for _ in $(seq 50); do [ -s "$out/origin-port" ] && break; sleep 0.1; done
target="localhost:$(head -1 "$out/origin-port")"

home="$out/home"
data="$home/Library/Application Support/com.halvik.corvane"
mkdir -p "$data"
echo '[{"id":"bench","host":"localhost","enabled":true}]' >"$data/ssl_hosts.json"
HOME="$home" SSL_CERT_FILE="$out/ca.crt" SPDLOG_LEVEL=${SPDLOG_LEVEL:-warn} "$root/$build/desktop/corvane" \
  --port 0 --print-port >"$out/proxy-port" 2>"$out/proxy.log" &
proxy_pid=$!
for _ in $(seq 100); do [ -s "$out/proxy-port" ] && break; sleep 0.1; done
proxy="127.0.0.1:$(head -1 "$out/proxy-port")"
proxy_ca="$data/certs/quorlin-ca.crt"

run() {  # name mode connections [via-proxy]
  local name=$1 mode=$2 conns=$3 via=${4:-} args=()
  if [ -n "$via" ]; then args=(--proxy "$proxy" --ca "$proxy_ca"); else args=(--ca "$out/ca.crt"); fi
  "$bin/corvane_mitm_load" --mode "$mode" --target "$target" --connections "$conns" --streams "$streams" \
    --seconds "$seconds" --threads "$threads" "${args[@]}" >"$out/$name.txt" || {
    echo "$name failed:" >&2
    cat "$out/$name.txt" >&2
    tail -20 "$out/proxy.log" >&2
    exit 1
  }
  printf '%-14s %s\n' "$name" "$(cat "$out/$name.txt")"
  awk '{for (i = 1; i < NF; i++) if ($(i + 1) == "req/s") print $i}' "$out/$name.txt" >"$out/$name.rps"
}

# An origin without HTTP/2 has no HTTP/2 load to measure.
loads="h1:$connections h2:$connections tunnels:$tunnel_workers"
[ "${ORIGIN_ALPN:-h2}" = http/1.1 ] && loads="h1:$connections tunnels:$tunnel_workers"
for load in $loads; do
  mode=${load%%:*}
  conns=${load#*:}
  run "direct-$mode" "$mode" "$conns"
  run "proxy-$mode" "$mode" "$conns" via
done
for load in $loads; do
  mode=${load%%:*}
  awk -v m="$mode" 'NR==FNR {d=$1; next} {printf "ratio %-8s %.2f of direct\n", m, $1 / d}' \
    "$out/direct-$mode.rps" "$out/proxy-$mode.rps"
done
grep VmHWM "/proc/$proxy_pid/status" | awk '{printf "proxy peak memory %s %s\n", $2, $3}'
