#!/usr/bin/env bash
# Installs the pinned MCP SDK into DIR (beside its package-lock.json) with npm ci. A second run from
# the same lock file keeps what the first installed.
set -euo pipefail
dir="$1"
cd "$dir"
for tool in node npm; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/install-deps.sh installs it)"; exit 1; }
done
stamp=node_modules/.installed-from-lock
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then
  echo "MCP SDK already installed from this lock file"
  exit 0
fi
if ! npm ci --no-audit --no-fund --fetch-retries=1 --fetch-timeout=60000; then
  echo "FAIL: npm ci could not install @modelcontextprotocol/sdk from package-lock.json;" \
    "the npm registry may be out of reach, so the SDK client test cannot run"
  exit 1
fi
cp package-lock.json "$stamp"
