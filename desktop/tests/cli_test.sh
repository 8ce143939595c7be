#!/usr/bin/env bash
# The desktop program answers --version and --help, and refuses unknown arguments.
set -euo pipefail
bin="$1"
"$bin" --version | grep -Eq '^corvane [0-9]+\.[0-9]+\.[0-9]+$'
"$bin" --help | grep -q 'Usage: corvane'
if "$bin" --bogus >/dev/null 2>&1; then echo "unknown argument accepted"; exit 1; fi
echo "ok"
