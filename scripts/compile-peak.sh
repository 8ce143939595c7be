#!/usr/bin/env bash
# A compiler launcher that records what each compile costs: with -DCORVANE_MEASURE_COMPILES=ON the
# build runs every compile through it (before ccache), and each one appends a line to
# compile-peaks.tsv in the build folder: peak resident KiB of its largest process (the compiler
# proper), wall seconds, user CPU seconds, the object. A cache hit shows as a few MiB.
#
#   scripts/compile-peak.sh --report BUILD_DIR   the heaviest compiles by memory and by CPU
if [ "${1:-}" = --report ]; then
  log=${2:-build}/compile-peaks.tsv
  [ -f "$log" ] || { echo "compile-peak: no $log (configure with -DCORVANE_MEASURE_COMPILES=ON)" >&2; exit 2; }
  echo "compiles: $(wc -l <"$log"); user CPU $(awk -F'\t' '{s += $3} END {printf "%.0f s", s}' "$log")"
  echo "by peak resident (MiB, wall s, CPU s, object):"
  sort -t$'\t' -k1,1nr "$log" | head -${TOP:-10} | awk -F'\t' '{printf "  %6.0f %7.1f %7.1f  %s\n", $1/1024, $2, $3, $4}'
  echo "by CPU:"
  sort -t$'\t' -k3,3nr "$log" | head -${TOP:-10} | awk -F'\t' '{printf "  %6.0f %7.1f %7.1f  %s\n", $1/1024, $2, $3, $4}'
  exit 0
fi
out=unknown
prev=
for arg in "$@"; do
  [ "$prev" = -o ] && out=$arg
  prev=$arg
done
exec /usr/bin/time -a -o "${COMPILE_PEAK_LOG:-$PWD/compile-peaks.tsv}" -f "%M	%e	%U	$out" -- "$@"
