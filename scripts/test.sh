#!/usr/bin/env bash
# Builds from scratch and runs every test twice: optimised, then under
# AddressSanitizer + UndefinedBehaviorSanitizer. A throw-away PostgreSQL serves the job-table tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
pgdir=$(mktemp -d /tmp/nv-pg.XXXXXX)
chmod 755 "$pgdir"
export NV_TEST_PG=$(scripts/pg-test-server.sh start "$pgdir")
trap 'scripts/pg-test-server.sh stop "$pgdir"; rm -rf "$pgdir"' EXIT
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
status=0
for cfg in release asan; do
  dir=build-test-$cfg
  rm -rf "$dir"
  extra=(-DCMAKE_BUILD_TYPE=Release -DNV_WERROR=ON)
  [ $cfg = asan ] && extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNV_SANITIZE=ON -DNV_BENCH=OFF -DNV_WERROR=ON)
  echo "=== $cfg: configure and build"
  cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $cfg: tests"
  if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs"; then
    echo "=== $cfg: TESTS FAILED"
    status=1
  fi
done
exit $status
