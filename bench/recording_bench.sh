#!/usr/bin/env bash
# Recording benchmark: 20,000 requests through the in-process proxy on 64 keep-alive connections,
# with no recording, one of scope all and five; prints each run's line and the rate against the run
# without recording; then one recording at a steady 2,000 requests/s, whose line says how far the
# session writer fell behind the answers (writer_behind_max exchanges, writer_behind_max_s seconds:
# what a crash at the worst moment would lose, about one 250 ms pause when it keeps up); then the
# batch-write benchmark of the session database.
#   bench/recording_bench.sh [build-dir]
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
case $build in /*) ;; *) build="$root/$build" ;; esac
cmake --build "$build" --target corvane_recording_load corvane_bench >/dev/null

base_rps=
for n in 0 1 5; do
  line=$("$build/bench/corvane_recording_load" --recordings "$n")
  rps=$(sed -n 's/.* rps=\([0-9]*\).*/\1/p' <<<"$line")
  [ -n "$base_rps" ] || base_rps=$rps
  ratio=$(awk -v a="$rps" -v b="$base_rps" 'BEGIN { printf "%.2f", a / b }')
  echo "$line ratio=$ratio"
done
"$build/bench/corvane_recording_load" --recordings 1 --rate 2000 --requests 20000
"$build/bench/corvane_bench" --benchmark_filter=SessionWriteEntries
