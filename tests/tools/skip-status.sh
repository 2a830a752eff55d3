#!/bin/sh
# Runs a test binary for ctest and exits 77 (the test's SKIP_RETURN_CODE) only when the
# binary succeeded and reported its one test skipped; any other status stands. Matching
# "[  SKIPPED ]" in the output instead would also call skipped a run that failed after
# the skip: a failure in the suite's set-up (a server missing under CI), or a leak or a
# race the sanitizers report at exit.
#   tests/tools/skip-status.sh BINARY ARGS...
out=$(mktemp) || exit 1
"$@" >"$out" 2>&1
status=$?
cat "$out"
if [ "$status" -eq 0 ] && grep -q '^\[  SKIPPED \] 1 test' "$out"; then
  status=77
fi
rm -f "$out"
exit "$status"
