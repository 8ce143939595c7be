#!/usr/bin/env bash
# Runs every built libFuzzer target for FUZZ_SECONDS with its seed corpus; prints one line per target.
# A crashing input is copied to fuzz/regressions/<target>/ so the normal suite replays it.
set -uo pipefail
build="${1:-build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
status=0
shopt -s nullglob
targets=("$build"/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then echo "no fuzz targets built"; exit 0; fi
for bin in "${targets[@]}"; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin"); name=${name#fuzz_}
  work=$(mktemp -d)
  corpus="$work/corpus"; mkdir -p "$corpus" "$root/fuzz/corpus/$name"
  cp -r "$root/fuzz/corpus/$name/." "$corpus/" 2>/dev/null
  log="$work/log"
  "$bin" -max_total_time="$seconds" -artifact_prefix="$work/" -print_final_stats=1 "$corpus" >"$log" 2>&1
  rc=$?
  execs=$(grep -aoE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -aoE '[0-9]+$' | tail -1)
  rate=$(grep -aoE 'stat::average_exec_per_sec: *[0-9]+' "$log" | grep -aoE '[0-9]+$' | tail -1)
  crashes=("$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*)
  if [ $rc -ne 0 ] || [ ${#crashes[@]} -gt 0 ]; then
    mkdir -p "$root/fuzz/regressions/$name"
    for c in "${crashes[@]}"; do cp "$c" "$root/fuzz/regressions/$name/"; done
    echo "$name: ${execs:-?} executions (${rate:-?}/s): CRASH (kept in fuzz/regressions/$name/; log $log)"
    status=1
  else
    echo "$name: ${execs:-?} executions (${rate:-?}/s): no crash"
    rm -rf "$work"
  fi
done
exit $status
