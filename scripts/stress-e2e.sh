#!/usr/bin/env bash
# The front end's end-to-end suite, run N times in a row while stress-ng keeps every core busy: a
# test that passes on a quiet machine and fails here waits on time instead of on what the page or
# the engine reaches, and a red CI run on a loaded machine costs as much as a real fault.
#
#   scripts/stress-e2e.sh N [vitest filter...]   e.g. scripts/stress-e2e.sh 5, or 1 layout-areas
#
# BUILD_DIR (default build) must hold a build (make build); STRESS_WORKERS (default: every core)
# sets the CPU hogs. Each run's output is kept in $BUILD_DIR/stress-e2e/run-<i>.log. Exits 1 when
# any run failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

runs=${1:-}
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/stress-e2e.sh N [vitest filter...]" >&2
  exit 2
fi
shift
build=${BUILD_DIR:-build}
[[ "$build" = /* ]] || build=$root/$build
host=$build/desktop/corvane_e2e_host
if [ ! -x "$host" ] || [ ! -f "$root/dist/index.html" ]; then
  echo "stress-e2e: no built test host or front end under $build (run make build first)" >&2
  exit 2
fi
if ! command -v stress-ng >/dev/null; then
  echo "stress-e2e: stress-ng is missing (scripts/install-deps.sh installs it)" >&2
  exit 2
fi
workers=${STRESS_WORKERS:-$(nproc)}
logs=$build/stress-e2e
mkdir -p "$logs"

# The hogs run for the whole loop and are stopped by their own process id on any way out.
stress-ng --cpu "$workers" --cpu-method all --timeout 0 --quiet &
stress_pid=$!
trap 'kill "$stress_pid" 2>/dev/null || true; wait "$stress_pid" 2>/dev/null || true' EXIT
echo "stress-e2e: $runs run(s) of the e2e suite beside $workers busy CPU worker(s) on $(nproc) core(s)"

failed=0
for i in $(seq 1 "$runs"); do
  log=$logs/run-$i.log
  start=$(date +%s)
  if (cd frontend && CORVANE_E2E_HOST=$host npm run --silent e2e -- "$@") >"$log" 2>&1; then
    verdict=pass
  else
    verdict=FAIL
    failed=$((failed + 1))
  fi
  load=$(cut -d' ' -f1 /proc/loadavg)
  echo "run $i/$runs: $verdict in $(($(date +%s) - start)) s (load $load; log $log)"
  # vitest marks each failed test with a cross on its own line.
  if [ "$verdict" = FAIL ]; then grep -E '^ *(×|✗|FAIL) ' "$log" | sed 's/^/    /' | head -20 || true; fi
done

echo "stress-e2e: $((runs - failed)) of $runs run(s) green"
[ "$failed" -eq 0 ]
