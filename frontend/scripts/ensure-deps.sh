#!/usr/bin/env bash
# Makes the front end's toolchain ready: stops with a clear message when Node.js is missing or
# older than the pinned tools need, and installs the pinned packages (npm ci) only when
# package-lock.json changed since the last install in this tree.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "error: the front end needs Node.js and npm; run scripts/install-deps.sh" >&2
  exit 1
fi
# The lowest version the pinned tools support, from package.json's "engines".
node -e '
  const want = require("./package.json").engines.node.replace(/^>=\s*/, "").split(".").map(Number);
  const have = process.versions.node.split(".").map(Number);
  for (let i = 0; i < 3; i++) {
    if ((have[i] || 0) > (want[i] || 0)) process.exit(0);
    if ((have[i] || 0) < (want[i] || 0)) {
      console.error(`error: the front end needs Node.js >= ${want.join(".")}, this machine has ${process.versions.node} (${process.execPath}); run scripts/install-deps.sh or put a newer node on PATH`);
      process.exit(1);
    }
  }'
stamp=node_modules/.corvane-lock-sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
echo "$want" >"$stamp"
