#!/usr/bin/env bash
# What an exchange costs the proxy, measured the way users compare proxies: the load generator (wrk
# for plain HTTP, our TLS load client for interception), the nginx origin and the proxy each pinned
# to cores of their own; the proxy's own CPU time (user and system, every thread and child, read
# from /proc before and after the run) over the exchanges that run completed; the system calls per
# exchange from a run of their own (perf, or strace -c -f over a shorter run); the rate through the
# proxy beside the rate direct, measured back to back. The proxy runs as it ships: recording, and
# logging at its default level to a file.
#
# One table of six cases: plain 64 bytes and 1 MiB (bench/proxy_cost.sh), intercepted HTTP/1.1 and
# HTTP/2 13 bytes, a new tunnel per request and HTTP/1.1 1 MiB (bench/mitm_cost.sh). With more than
# one binary, each round runs every binary in turn, so two builds meet the same moments of a busy
# machine.
#   bench/exchange_cost.sh [build-dir]
# Environment:
#   BINARIES     "label=path ..." the corvanes to measure (default: "this=<build-dir>/desktop/corvane")
#   ROUNDS       rounds of all binaries (1)
#   LOAD_CPUS, ORIGIN_CPUS, PROXY_CPUS  cores for each (by default the first two cores this process
#                may run on, the next two and the four after them; empty: unpinned)
#   DURATION     seconds of each measured run (5)
#   SETTLE       seconds of rest after each 1 MiB case's proxy ends, once its spool is synced (5)
#   CASES        "plain mitm" (both), or one of them
#   INSTRUCTIONS=1  also each plain case's instructions per exchange under callgrind (sequential
#                requests on one connection: a figure a busy machine does not move), a row of its own;
#                the profiles go to <build-dir>/exchange-cost/<label>/
set -euo pipefail

build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
case $build in /*) ;; *) build="$root/$build" ;; esac
binaries=${BINARIES:-"this=$build/desktop/corvane"}
rounds=${ROUNDS:-1}
seconds=${DURATION:-5}
cases=${CASES:-plain mitm}
# The cores this script may use, one a line, from its allowed list ("2-14" or "0,2,4-7").
allowed=()
for part in $(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status | tr , ' '); do
  case $part in
    *-*) for cpu in $(seq "${part%-*}" "${part#*-}"); do allowed+=("$cpu"); done ;;
    *) allowed+=("$part") ;;
  esac
done
if [ "${#allowed[@]}" -ge 8 ]; then
  a=("${allowed[@]}")
  export LOAD_CPUS=${LOAD_CPUS-${a[0]},${a[1]}} ORIGIN_CPUS=${ORIGIN_CPUS-${a[2]},${a[3]}} \
    PROXY_CPUS=${PROXY_CPUS-${a[4]},${a[5]},${a[6]},${a[7]}}
else
  export LOAD_CPUS=${LOAD_CPUS-} ORIGIN_CPUS=${ORIGIN_CPUS-} PROXY_CPUS=${PROXY_CPUS-}
fi

# The 1 MiB cases spool gigabytes, which the filesystem is still writing back and freeing after the
# proxy has gone: without a pause the next case pays for them (plain 64 B measured 50-65% dearer
# right after another binary's 1 MiB case than alone).
settle() {
  sync
  sleep "${SETTLE:-5}"
}

cmake --build "$build" --target corvane corvane_bench_origin corvane_bench_tls_origin corvane_mitm_load >/dev/null

echo "load on cores ${LOAD_CPUS:-any}, origin ${ORIGIN_CPUS:-any}, proxy ${PROXY_CPUS:-any}; ${seconds} s a run"
printf "%-8s %-22s %10s %10s %11s %9s %9s %6s  %s\n" binary case exchanges "cpu us/ex" syscalls/ex req/s direct \
  ratio "load average"
for round in $(seq "$rounds"); do
  for entry in $binaries; do
    label=${entry%%=*}
    bin=${entry#*=}
    [ -x "$bin" ] || { echo "no corvane at $bin" >&2; exit 1; }
    {
      if [[ " $cases " == *" plain "* ]]; then
        CORVANE_BIN=$bin PROBES=0 TABLE=short PATHS="bytes/64 1m" DURATION="${seconds}s" \
          CALLGRIND=${INSTRUCTIONS:-0} CALLGRIND_DIR="$build/exchange-cost/$label" bash "$here/proxy_cost.sh" "$build"
        settle
      fi
      if [[ " $cases " == *" mitm "* ]]; then
        CORVANE_BIN=$bin PROBES=0 TABLE=short LOADS="h1:/small h2:/small tunnels:/small h1:/1m" \
          SECONDS_EACH="$seconds" bash "$here/mitm_cost.sh" "$build"
      fi
    } | while read -r line; do
      printf "%-8s %s  %s\n" "$label" "$line" "$(cut -d' ' -f1 /proc/loadavg)"
    done
    [[ " $cases " != *" mitm "* ]] || settle
  done
  [ "$rounds" = 1 ] || echo "(round $round of $rounds done)"
done
