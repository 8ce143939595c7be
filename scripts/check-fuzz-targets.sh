#!/usr/bin/env bash
# Every parser of outside input declares the fuzz target that covers it with a line
#   // fuzz-target: <name>
# in its header. This check fails when a declared target has no fuzz/<name>.cpp or no seed corpus.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"
status=0
declared=$(grep -rhoE '// fuzz-target: [a-z0-9_]+' corvane-core/src corvane-mcp/src desktop/src 2>/dev/null \
             | awk '{print $3}' | sort -u || true)
for name in $declared; do
  if [ ! -f "fuzz/$name.cpp" ]; then echo "missing fuzz/$name.cpp"; status=1; fi
  if [ -z "$(ls -A "fuzz/corpus/$name" 2>/dev/null)" ]; then echo "missing seed corpus fuzz/corpus/$name/"; status=1; fi
done
for src in fuzz/*.cpp; do
  name=$(basename "$src" .cpp)
  [ "$name" = replay_main ] && continue
  # A here-string, not a pipe: grep -q stops at its match, and under pipefail the writer's SIGPIPE
  # would count as no match.
  grep -qx -- "$name" <<<"$declared" || { echo "fuzz/$name.cpp is declared by no parser header"; status=1; }
done
[ "$status" -eq 0 ] && echo "every declared parser has a fuzz target: $(echo $declared | wc -w)"
exit $status
