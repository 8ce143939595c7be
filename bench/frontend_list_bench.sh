#!/usr/bin/env bash
# The traffic list in Debian's headless Chromium against the test host: 100,000 exchanges sent
# through the proxy (its live store keeps the newest 10,000), 1,000 a second arriving while the
# list scrolls for 10 s. Prints the median frame rate, the longest task, the JS heap, the filter's
# engine time from the page and the keystroke-to-list time. Usage: bench/frontend_list_bench.sh [build-dir]
# EXCHANGES, ARRIVAL_RATE and SCROLL_SECONDS change the load. Build Release for figures that mean
# something.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"

[ -x "$build/desktop/corvane_e2e_host" ] || { echo "build corvane_e2e_host first (make test builds it)" >&2; exit 1; }
cd "$root/frontend"
CORVANE_E2E_HOST="$build/desktop/corvane_e2e_host" npx vitest run --config vitest.bench.config.ts
