#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer + UBSan (only
# the targets and the libraries they link) and runs every target for SECONDS
# (default 60) from its corpus, as many at once as there are cores. Fails on
# any crash, leak, timeout (5 s per input) or out-of-memory (2 GB) and prints
# the reproducer; new inputs stay in a scratch folder, not in the tree. A target
# with a fuzz/<name>.dict gets that dictionary.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${NV_FUZZ_BUILD:-build-fuzz}
jobs=$(nproc)
command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is missing (scripts/install-deps.sh installs it)"; exit 1; }

stamp() { printf '=== %s %s\n' "$(date +%H:%M:%S)" "$*"; }
stamp "fuzz: configure and build"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNV_FUZZ=ON -DNV_SANITIZE=ON -DNV_BENCH=OFF -DNV_WERROR=ON >/dev/null
cmake --build "$build" --target fuzz_targets -j "$jobs"

work=$(mktemp -d /tmp/nv-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
targets=()
for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done

run_target() {
  local name=$1 dir=$work/$1
  mkdir -p "$dir/found"
  local seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("$PWD/fuzz/corpus/$name")
  local dict=()
  [ -f "fuzz/$name.dict" ] && dict=("-dict=$PWD/fuzz/$name.dict")
  # The first folder takes what the run finds; the seeds are only read.
  if (cd "$dir" && ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=1 "$bin/fuzz_$name" \
        -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$dir/" "${dict[@]}" found "${seeds[@]}") >"$dir/log" 2>&1; then
    echo ok >"$dir/status"
  else
    echo failed >"$dir/status"
  fi
}
export -f run_target
# The targets run in their own folders: the build folder by its absolute path.
bin=$(cd "$build/fuzz" && pwd)
export work build bin seconds

stamp "fuzz: ${#targets[@]} targets, ${seconds} s each, $jobs at a time"
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target {}'

stamp "fuzz: targets done"
status=0
printf '%-10s %8s %10s %8s %8s\n' target status execs/s cov corpus
for name in "${targets[@]}"; do
  dir=$work/$name
  result=$(cat "$dir/status" 2>/dev/null || echo failed)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -1)
  # A target that failed at once has no such lines: it still gets its row and its report.
  cov=$(grep -o 'cov: [0-9]*' "$dir/log" | tail -1 | cut -d' ' -f2 || true)
  corp=$(grep -o 'corp: [0-9]*' "$dir/log" | tail -1 | cut -d' ' -f2 || true)
  printf '%-10s %8s %10s %8s %8s\n' "$name" "$result" "${rate:--}" "${cov:--}" "${corp:--}"
  if [ "$result" != ok ]; then
    status=1
    echo "--- fuzz_$name failed:"
    { grep -E 'ERROR|SUMMARY|timeout|out-of-memory|deadly signal|Test unit written' "$dir/log" || true; } | sed -n '1,20p'
    for artifact in "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-*; do
      [ -f "$artifact" ] || continue
      echo "reproducer $(basename "$artifact") (Base64; replay: $build/fuzz/fuzz_$name FILE):"
      base64 -w0 "$artifact"
      echo
    done
  fi
done
exit $status
