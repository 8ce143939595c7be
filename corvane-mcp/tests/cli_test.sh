#!/usr/bin/env bash
# The bridge answers -V/--version and -h/--help with status 0, and says it cannot relay yet (status 1).
set -euo pipefail
bin="$1"
for flag in -V --version; do "$bin" "$flag" | grep -Eq '^corvane-mcp [0-9]+\.[0-9]+\.[0-9]+$'; done
for flag in -h --help; do "$bin" "$flag" | grep -q 'Usage: corvane-mcp'; done
set +e
"$bin" </dev/null >/dev/null 2>&1
status=$?
set -e
[ "$status" -eq 1 ] || { echo "expected status 1, got $status"; exit 1; }
echo "ok"
