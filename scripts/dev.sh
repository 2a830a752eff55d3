#!/usr/bin/env bash
# The edit-compile-test loop: one tree built incrementally, one binary or one set of
# ctest tests run.
#   scripts/dev.sh                      configure (first time) and build the dev tree
#   scripts/dev.sh TARGET [ARGS...]     build TARGET alone (with the program, which every
#                                       test binary runs) and run it with ARGS, e.g.
#                                       scripts/dev.sh test_foundation --gtest_filter='Md5.*'
#   scripts/dev.sh -R REGEX [ARGS...]   build everything, then ctest -R REGEX [ARGS...]
# Environment: NV_DEV_DIR (default build-dev), NV_DEV_TYPE (default RelWithDebInfo),
# NV_TEST_PG and NV_TEST_STORE as the tests read them (scripts/pg-test-server.sh and
# scripts/store-test-server.sh start the servers).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${NV_DEV_DIR:-build-dev}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${NV_DEV_TYPE:-RelWithDebInfo}" -DNV_WERROR=ON >/dev/null
fi
if [ $# -eq 0 ]; then
  exec cmake --build "$dir"
fi
if [ "$1" = -R ]; then
  [ $# -ge 2 ] || { echo "usage: scripts/dev.sh -R REGEX [CTEST ARGS...]" >&2; exit 2; }
  cmake --build "$dir"
  shift
  exec ctest --test-dir "$dir" --output-on-failure -R "$@"
fi
target=$1
shift
cmake --build "$dir" --target "$target" noctivagrant
binary=$(find "$dir" -maxdepth 3 -type f -name "$target" -perm -u+x -print -quit)
[ -n "$binary" ] || { echo "dev.sh: $target was built but not found under $dir" >&2; exit 1; }
exec "$binary" "$@"
