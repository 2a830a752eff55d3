#!/usr/bin/env bash
# Builds from scratch and runs the tests in three trees: every test optimised (GCC), with
# every benchmark once in its quick mode (ctest label "bench"), and under AddressSanitizer
# + UndefinedBehaviorSanitizer (clang, which builds that tree in half of GCC's time and
# warns on what GCC does not), and under ThreadSanitizer (GCC) every test of a suite
# declared threaded (ctest label "threaded"); then fuzzes every parser target briefly
# (scripts/fuzz.sh). A throw-away PostgreSQL serves the database tests and benchmarks,
# loopback object stores the cloud ones. Each stage prints a time stamp as it starts and
# ends, so a slow stage shows in the log; the whole run's time comes last. Before the
# builds it checks the library ladder (scripts/check-layers.sh), the scripts' pipelines
# (scripts/check-scripts.sh) and the sources' format (scripts/check-format.sh); after the
# optimised build, the libraries' link against the ladder and that the tree built its
# benchmarks (scripts/check-benchmarks.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
stamp() { printf '=== %s [%4ds] %s\n' "$(date +%H:%M:%S)" $((SECONDS - start)) "$*"; }
stamp "install: start"
scripts/install-deps.sh
stamp "install: end"
jobs=$(nproc)
# python3 may be a version manager's shim that costs a second or more per start, and the
# tests start Python hundreds of times: put the interpreters it resolves to first on PATH.
pybin=$(mktemp -d /tmp/nv-python.XXXXXX)
for py in python3 python3.11; do
  real=$("$py" -c 'import sys; print(sys.executable)' 2>/dev/null) && [ -x "$real" ] && ln -s "$real" "$pybin/$py" || true
done
export PATH="$pybin:$PATH"
# Tests that wait on a child process or a server leave a core idle: run a few more
# than there are cores.
test_jobs=$((jobs + 2))
pgdir=$(mktemp -d /tmp/nv-pg.XXXXXX)
chmod 755 "$pgdir"
storedir=$(mktemp -d /tmp/nv-store.XXXXXX)
trap 'rm -rf "$pybin"; scripts/pg-test-server.sh stop "$pgdir"; rm -rf "$pgdir"; scripts/store-test-server.sh stop "$storedir"; rm -rf "$storedir"' EXIT
stamp "servers: start"
# Assigned apart from the export, so a server that fails to start stops the run here.
NV_TEST_PG=$(scripts/pg-test-server.sh start "$pgdir")
export NV_TEST_PG
NV_TEST_STORE=$(scripts/store-test-server.sh start "$storedir")
export NV_TEST_STORE
stamp "servers: end"
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
status=0
# Includes run one way down the library ladder (ARCHITECTURE.md).
stamp "layers: start"
if ! scripts/check-layers.sh; then
  echo "=== layers: FAILED"
  status=1
fi
# No script pipeline may end in a reader that stops before its writer (SIGPIPE).
if ! scripts/check-scripts.sh; then
  echo "=== scripts: FAILED"
  status=1
fi
# Every source as .clang-format writes it (scripts/check-format.sh --fix applies it).
if ! scripts/check-format.sh; then
  echo "=== format: FAILED"
  status=1
fi
stamp "layers: end"
for cfg in release asan tsan; do
  dir=build-test-$cfg
  rm -rf "$dir"
  extra=(-DCMAKE_BUILD_TYPE=Release -DNV_WERROR=ON)
  select=()
  compilers=()
  [ $cfg = asan ] && compilers=(CC=clang CXX=clang++) && extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNV_SANITIZE=ON -DNV_BENCH=OFF -DNV_WERROR=ON)
  [ $cfg = tsan ] && extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNV_TSAN=ON -DNV_BENCH=OFF -DNV_WERROR=ON) &&
    select=(-L '^threaded$')
  stamp "$cfg: configure and build: start"
  env "${compilers[@]}" cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  stamp "$cfg: configure and build: end"
  # The built libraries need nothing from a library on their rung or above.
  if [ $cfg = release ] && ! scripts/check-layers.sh --link "$dir"; then
    echo "=== layers (link): FAILED"
    status=1
  fi
  # A release tree without the benchmark library builds no benchmark: that is no pass.
  if [ $cfg = release ] && ! scripts/check-benchmarks.sh "$dir"; then
    echo "=== release: NO BENCHMARKS BUILT (libbenchmark-dev missing?)"
    status=1
  fi
  stamp "$cfg: tests: start"
  # The thread sanitizer's fixed memory layout can clash with a widely randomised one.
  run=()
  [ $cfg = tsan ] && setarch "$(uname -m)" -R true 2>/dev/null && run=(setarch "$(uname -m)" -R)
  if ! "${run[@]}" ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" "${select[@]}"; then
    echo "=== $cfg: TESTS FAILED"
    status=1
  fi
  stamp "$cfg: tests: end"
done
# Every fuzz target for a short while under the sanitizers (about 20 s each).
stamp "fuzz: start"
rm -rf build-test-fuzz
if ! NV_FUZZ_BUILD=build-test-fuzz scripts/fuzz.sh "${NV_FUZZ_SECONDS:-20}"; then
  echo "=== fuzz: FAILED"
  status=1
fi
stamp "fuzz: end"
stamp "whole run: $((SECONDS - start)) s, status $status"
exit $status
