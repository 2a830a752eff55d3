#!/usr/bin/env bash
# The tree's own checks of its scripts, each tried on what it must catch and on what it
# must pass:
#   pipelines: scripts/check-scripts.sh passes the tree and reports every early-stopping
#              reader of a table of pipelines (and none of the sound ones);
#   benchmarks: scripts/check-benchmarks.sh passes a tree that built its benchmarks, every
#              time (the listing is long enough to outrun a reader that stops early), and
#              fails one that did not.
#   skips:     tests/tools/skip-status.sh calls a run skipped only when it succeeded and
#              said so, keeps every other status and passes the output on.
#   tests/tools/scripts-test.sh BUILD_DIR yes|no    (yes: the tree builds benchmarks)
set -u
build=${1:?build dir} benches=${2:?yes or no}
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
fdir=
trap 'rm -rf "$work" ${fdir:+"$fdir"}' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! out=$("$here/scripts/check-scripts.sh" 2>&1); then fail "the tree's scripts: $out"; fi

# One pipeline a script; a reader that stops early must be reported, the others not.
bad=(
  "ctest -N | grep -q 'Test *#'"
  "grep x f | head -n 3 | sed 's/a/b/'"
  "find . -name '*.wav' | head -1"
  "ls | grep --quiet wav"
  "ls | grep -m 1 wav"
  "ls | sed -n '1p;q'"
  "ls | sed 3q"
  "ls | awk 'NR == 2 { print; exit }'"
  "ls | read -r first"
  "ls |
  head -n 1"
  "ls \\
  | grep -qE wav"
)
good=(
  "ls | grep -c wav"
  "ls | tail -n 1"
  "ls | sed -n '1,3p'"
  "ls | sed 's/q/Q/'"
  "ls | sort -u | comm -23 - list"
  "ls || grep -q x f"
  "# ls | head -n 1"
  "grep -q pipefail f"
  "ls | awk '{ print \$1 }'"
)
i=0
for text in "${bad[@]}" "${good[@]}"; do
  f=$work/s$i.sh
  printf '#!/usr/bin/env bash\nset -euo pipefail\n%s\n' "$text" >"$f"
  i=$((i + 1))
done
i=0
for text in "${bad[@]}"; do
  "$here/scripts/check-scripts.sh" "$work/s$i.sh" >/dev/null 2>&1 && fail "not reported: $text"
  i=$((i + 1))
done
for text in "${good[@]}"; do
  out=$("$here/scripts/check-scripts.sh" "$work/s$i.sh" 2>&1) || fail "reported: $text ($out)"
  i=$((i + 1))
done
# Without pipefail a pipeline's status is its last command's: nothing to report.
printf '#!/usr/bin/env bash\nls | head -n 1\n' >"$work/plain.sh"
"$here/scripts/check-scripts.sh" "$work/plain.sh" >/dev/null 2>&1 || fail "reported a script without pipefail"

# The format check names a file that differs from the tree's style and passes one that
# does not (the tree's .clang-format applies to files below it).
if command -v clang-format >/dev/null; then
  fdir=$(mktemp -d "$here/tests/tools/.format-check.XXXXXX")
  printf 'int  f( int x ){return x;}\n' >"$fdir/bad.cpp"
  printf 'int f(int x) { return x; }\n' >"$fdir/good.cpp"
  out=$("$here/scripts/check-format.sh" "$fdir/bad.cpp" "$fdir/good.cpp" 2>&1) && fail "a misformatted file passed: $out"
  [[ $out == *bad.cpp* && $out != *good.cpp* ]] || fail "the format check named the wrong files: $out"
  out=$("$here/scripts/check-format.sh" "$fdir/good.cpp" 2>&1) || fail "a formatted file failed: $out"
  # --fix with files formats those and nothing else.
  cp "$fdir/bad.cpp" "$fdir/other.cpp"
  "$here/scripts/check-format.sh" --fix "$fdir/bad.cpp" >/dev/null 2>&1 || fail "--fix with a file failed"
  cmp -s "$fdir/bad.cpp" "$fdir/good.cpp" || fail "--fix left the file it was given as it was"
  cmp -s "$fdir/other.cpp" "$fdir/good.cpp" && fail "--fix formatted a file it was not given"
  rm -rf "$fdir"
elif [ "${CI:-}" = true ]; then
  fail "clang-format is missing"
fi

if [ "$benches" = yes ]; then
  for run in 1 2 3 4 5 6 7 8; do
    if ! out=$("$here/scripts/check-benchmarks.sh" "$build" 2>&1); then fail "run $run: $out"; break; fi
    [[ $out =~ check-benchmarks:\ [1-9][0-9]*\ in ]] || { fail "run $run printed: $out"; break; }
  done
else
  if out=$("$here/scripts/check-benchmarks.sh" "$build" 2>&1); then
    fail "a tree without benchmarks passed: $out"
  elif [[ $out != *"builds no benchmark"* ]]; then
    fail "a tree without benchmarks failed without saying so: $out"
  fi
fi

# What a test binary printed and its status, then the status ctest must see.
skips=(
  "[  SKIPPED ] 1 test, listed below:|0|77"
  "[  SKIPPED ] 1 test, listed below:|1|1"
  "[  SKIPPED ] 1 test, listed below:|66|66"
  "[  PASSED  ] 1 test.|0|0"
  "[  FAILED  ] 1 test, listed below:|1|1"
)
for row in "${skips[@]}"; do
  IFS='|' read -r text code want <<<"$row"
  got=$(sh "$here/tests/tools/skip-status.sh" sh -c 'printf "%s\n" "$1"; exit "$2"' sh "$text" "$code")
  status=$?
  [ "$status" -eq "$want" ] || fail "skip-status gave $status for \"$text\" and $code, not $want"
  [ "$got" = "$text" ] || fail "skip-status printed \"$got\" for \"$text\""
done

[ $failures -eq 0 ] && echo "scripts-test: ok"
exit $((failures > 0))
