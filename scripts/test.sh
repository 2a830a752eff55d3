#!/usr/bin/env bash
# Builds from scratch and runs every test three times: optimised, under
# AddressSanitizer + UndefinedBehaviorSanitizer, and under ThreadSanitizer.
# A throw-away PostgreSQL serves the job-table tests, loopback object stores the cloud tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
pgdir=$(mktemp -d /tmp/nv-pg.XXXXXX)
chmod 755 "$pgdir"
storedir=$(mktemp -d /tmp/nv-store.XXXXXX)
trap 'scripts/pg-test-server.sh stop "$pgdir"; rm -rf "$pgdir"; scripts/store-test-server.sh stop "$storedir"; rm -rf "$storedir"' EXIT
# Assigned apart from the export, so a server that fails to start stops the run here.
NV_TEST_PG=$(scripts/pg-test-server.sh start "$pgdir")
export NV_TEST_PG
NV_TEST_STORE=$(scripts/store-test-server.sh start "$storedir")
export NV_TEST_STORE
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
status=0
for cfg in release asan tsan; do
  dir=build-test-$cfg
  rm -rf "$dir"
  extra=(-DCMAKE_BUILD_TYPE=Release -DNV_WERROR=ON)
  [ $cfg = asan ] && extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNV_SANITIZE=ON -DNV_BENCH=OFF -DNV_WERROR=ON)
  [ $cfg = tsan ] && extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNV_TSAN=ON -DNV_BENCH=OFF -DNV_WERROR=ON)
  echo "=== $cfg: configure and build"
  cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $cfg: tests"
  # The thread sanitizer's fixed memory layout can clash with a widely randomised one.
  run=()
  [ $cfg = tsan ] && setarch "$(uname -m)" -R true 2>/dev/null && run=(setarch "$(uname -m)" -R)
  if ! "${run[@]}" ctest --test-dir "$dir" --output-on-failure -j "$jobs"; then
    echo "=== $cfg: TESTS FAILED"
    status=1
  fi
done
exit $status
