#!/usr/bin/env bash
# HTTP/2 concurrency through the interception: our load client keeps a number of streams in flight
# (STREAMS per connection, over as many connections as the total needs) through corvane's CONNECT
# to a TLS origin whose host is on the SSL list, for 13-byte answers, at 1,000, 3,000 and 5,000
# streams in all. Every run has a fresh proxy. Prints requests per second and the p50, p99 and
# longest latency of each run, then each total's rate beside the rate at 3,000 streams; rounds
# repeat the whole series (the cliff this bench was made for showed in some runs and not others).
#   bench/h2_streams_bench.sh [build-dir]        (configure the build with -DCORVANE_BENCH=ON)
# Knobs: TOTALS ("1000 3000 5000"), STREAMS (100, per connection; the proxy takes 200 at most),
# ROUNDS (4), SECONDS_EACH (8), THREADS (2, of the load client), ORIGIN ("nginx" or "ours", the
# bench origin, which never ends a connection), ANSWER (/small; /1m for MiB answers),
# NGINX_KEEPALIVE_REQUESTS (1000, nginx's own default: it ends each connection with a GOAWAY after
# that many requests, so the streams queued behind its concurrency limit are refused and resent),
# SPDLOG_LEVEL (of the proxy; the count of resent exchanges needs debug, the default), LOAD_CPUS,
# ORIGIN_CPUS, PROXY_CPUS (taskset lists; unset: unpinned), PROXY_LOGS (a folder that keeps each
# run's proxy log), PROXY_BIN (the program measured; unset: the build's).
set -euo pipefail

build=${1:-build}
totals=${TOTALS:-"1000 3000 5000"}
streams=${STREAMS:-100}
rounds=${ROUNDS:-4}
seconds=${SECONDS_EACH:-8}
threads=${THREADS:-2}
origin=${ORIGIN:-nginx}
# nginx as it ships: each connection ends with a GOAWAY after 1000 requests.
nginx_keepalive_requests=${NGINX_KEEPALIVE_REQUESTS:-1000}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
bin="$root/$build/bench"
# shellcheck source=nginx_origin.sh
. "$here/nginx_origin.sh"

cmake --build "$root/$build" --target corvane_bench_tls_origin corvane_mitm_load corvane >/dev/null

out=$(mktemp -d)
origin_pid=
nginx_pid=
proxy_pid=
trap 'kill $origin_pid $nginx_pid $proxy_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$out"' EXIT

make_origin_certs "$out"
if [ "$origin" = nginx ]; then
  NGINX_KEEPALIVE_REQUESTS=$nginx_keepalive_requests start_nginx_origin "$out/nginx" "$out/leaf.crt" "$out/leaf.key" || exit 1
  target="localhost:$nginx_tls_port"
else
  $(pinned "${ORIGIN_CPUS:-}") "$bin/corvane_bench_tls_origin" "$out/leaf.crt" "$out/leaf.key" 0 2 h2 \
    >"$out/origin-port" &
  origin_pid=$!
  for _ in $(seq 50); do [ -s "$out/origin-port" ] && break; sleep 0.1; done
  target="localhost:$(head -1 "$out/origin-port")"
fi

runs=0
start_proxy() {
  runs=$((runs + 1))
  local home="$out/home-$runs"
  data="$home/Library/Application Support/com.halvik.corvane"
  mkdir -p "$data"
  echo '[{"id":"bench","host":"localhost","enabled":true}]' >"$data/ssl_hosts.json"
  rm -f "$out/proxy-port"
  env ${SPDLOG_LEVEL:+SPDLOG_LEVEL=$SPDLOG_LEVEL} HOME="$home" SSL_CERT_FILE="$out/ca.crt" \
    $(pinned "${PROXY_CPUS:-}") "${PROXY_BIN:-$root/$build/desktop/corvane}" \
    --port 0 --print-port >"$out/proxy-port" 2>"$out/proxy.log" &
  proxy_pid=$!
  wait_for_proxy "$out/proxy-port" "$out/proxy.log"
  proxy_ca="$data/certs/quorlin-ca.crt"
}
stop_proxy() {
  kill "$proxy_pid" 2>/dev/null || true
  wait "$proxy_pid" 2>/dev/null || true
  proxy_pid=
  [ -z "${PROXY_LOGS:-}" ] || cp "$out/proxy.log" "$PROXY_LOGS/proxy-$runs.log"
  rm -rf "$out/home-$runs"
}

declare -A rate_of
for round in $(seq "$rounds"); do
  for total in $totals; do
    conns=$(((total + streams - 1) / streams))
    start_proxy
    name="round $round, $total streams ($conns x $streams)"
    if ! $(pinned "${LOAD_CPUS:-}") "$bin/corvane_mitm_load" --mode h2 --target "$target" --path "${ANSWER:-/small}" \
      --connections "$conns" --streams "$streams" --seconds "$seconds" --threads "$threads" \
      --proxy "$proxy" --ca "$proxy_ca" >"$out/run.txt"; then
      echo "$name failed:" >&2
      cat "$out/run.txt" >&2
      tail -20 "$out/proxy.log" >&2
      exit 1
    fi
    # Exchanges the origin refused unprocessed (a GOAWAY's or a refused stream's) and sent again.
    resent=$(grep -c "was not processed by the origin" "$out/proxy.log" || true)
    printf '%-34s %s  resent %s\n' "$name" "$(cat "$out/run.txt")" "$resent"
    rate_of[$round-$total]=$(awk '{for (i = 1; i < NF; i++) if ($(i + 1) == "req/s") print $i}' "$out/run.txt")
    stop_proxy
  done
done

echo
echo "rate beside the rate at 3000 streams of the same round:"
for round in $(seq "$rounds"); do
  base=${rate_of[$round-3000]:-}
  line="round $round:"
  for total in $totals; do
    if [ -n "$base" ]; then
      line+=$(awk -v t="$total" -v r="${rate_of[$round-$total]}" -v b="$base" \
        'BEGIN {printf "  %s: %.0f req/s (%.2f)", t, r, r / b}')
    else
      line+="  $total: ${rate_of[$round-$total]} req/s"
    fi
  done
  echo "$line"
done
