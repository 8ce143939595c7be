#!/usr/bin/env bash
# How many compiles a build of one flavour runs at once: every core, but no more than the memory
# available now holds at that flavour's heaviest compile. A sanitizer's unity batch takes several
# times a normal one's memory, and a machine without swap that runs out stops answering.
#
#   scripts/build-jobs.sh normal|sanitize|tsan|fuzz
#
# The figures are the peak resident memory of the flavour's heaviest compiles, measured with
# -DCORVANE_MEASURE_COMPILES=ON (scripts/compile-peak.sh --report), with some headroom: the
# heaviest of each is a test batch, at 1.8 GiB in the normal build (the proxy tests' batches of
# sixteen), 2.9 GiB under AddressSanitizer (the engine's batches reach 2.0 GiB there) and 2.0 GiB
# under ThreadSanitizer, which both keep test batches of eight.
# The fuzz build (clang with AddressSanitizer) is held to the AddressSanitizer figure.
set -euo pipefail
case "${1:-normal}" in
  normal) peak_mib=2000 ;;
  tsan) peak_mib=2300 ;;
  sanitize | fuzz) peak_mib=3200 ;;
  *) echo "usage: scripts/build-jobs.sh normal|sanitize|tsan|fuzz" >&2; exit 2 ;;
esac
# Kept aside for the links, the front end's build and the desktop beside the compiles.
reserve_mib=1024
cores=$(nproc)
avail_mib=$(awk '/^MemAvailable:/ {print int($2 / 1024)}' /proc/meminfo)
jobs=$(((avail_mib - reserve_mib) / peak_mib))
((jobs > cores)) && jobs=$cores
((jobs < 1)) && jobs=1
echo "$jobs"
