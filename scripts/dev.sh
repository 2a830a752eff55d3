#!/usr/bin/env bash
# The edit-compile-test loop: one tree built incrementally, one binary or one set of
# ctest tests run.
#   scripts/dev.sh                      configure (first time) and build the dev tree
#   scripts/dev.sh TARGET [ARGS...]     build TARGET alone (with the program, which every
#                                       test binary runs) and run it with ARGS, e.g.
#                                       scripts/dev.sh test_foundation --gtest_filter='Md5.*'
#   scripts/dev.sh -R REGEX [ARGS...]   build everything, then ctest -R REGEX [ARGS...]
# Before any of these: -j N builds with N jobs (default: $CMAKE_BUILD_PARALLEL_LEVEL, else
# every core) and -k N stops after N failed build steps (-k 0: builds all it can, to list
# every error at once; default 1).
# Environment: NV_DEV_DIR (default build-dev), NV_DEV_TYPE (default RelWithDebInfo),
# NV_TEST_PG and NV_TEST_STORE as the tests read them (scripts/pg-test-server.sh and
# scripts/store-test-server.sh start the servers).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${NV_DEV_DIR:-build-dev}
jobs=()
keep=()
while [ $# -ge 2 ] && { [ "$1" = -j ] || [ "$1" = -k ]; }; do
  case "$2" in
    '' | *[!0-9]*) echo "dev.sh: $1 takes a number, not \"$2\"" >&2; exit 2 ;;
  esac
  if [ "$1" = -j ]; then jobs=(-j "$2"); else keep=(-- -k "$2"); fi
  shift 2
done
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${NV_DEV_TYPE:-RelWithDebInfo}" -DNV_WERROR=ON >/dev/null
fi
build() { cmake --build "$dir" "${jobs[@]}" "$@" "${keep[@]}"; }
if [ $# -eq 0 ]; then
  build
  exit
fi
if [ "$1" = -R ]; then
  [ $# -ge 2 ] || { echo "usage: scripts/dev.sh [-j N] [-k N] -R REGEX [CTEST ARGS...]" >&2; exit 2; }
  build
  shift
  exec ctest --test-dir "$dir" --output-on-failure -R "$@"
fi
target=$1
shift
build --target "$target" noctivagrant
binary=$(find "$dir" -maxdepth 3 -type f -name "$target" -perm -u+x -print -quit)
[ -n "$binary" ] || { echo "dev.sh: $target was built but not found under $dir" >&2; exit 1; }
exec "$binary" "$@"
