#!/usr/bin/env bash
# Fails a build tree that registers no benchmark test (ctest label "bench"): a release
# tree configured without the benchmark library would otherwise pass with none run.
#   scripts/check-benchmarks.sh BUILD_DIR     prints "check-benchmarks: N in BUILD_DIR"
# The listing is captured whole before it is read: a reader that stops at the first
# match would leave ctest writing into a closed pipe, and pipefail would fail the run.
set -euo pipefail
dir=${1:?"usage: scripts/check-benchmarks.sh BUILD_DIR"}
if ! listing=$(ctest --test-dir "$dir" -N -L '^bench$' 2>&1); then
  echo "check-benchmarks: ctest cannot list the tests of $dir:" >&2
  printf '%s\n' "$listing" >&2
  exit 1
fi
count=0
while IFS= read -r line; do
  [[ $line =~ Test\ +#[0-9]+: ]] && count=$((count + 1))
done <<<"$listing"
if [ "$count" -eq 0 ]; then
  echo "check-benchmarks: $dir builds no benchmark (configured with NV_BENCH=OFF, or libbenchmark-dev missing?)" >&2
  exit 1
fi
echo "check-benchmarks: $count in $dir"
