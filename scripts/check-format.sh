#!/usr/bin/env bash
# Checks that every C++ source of the tree is as .clang-format writes it, and names the
# files that are not. Fix them with: scripts/check-format.sh --fix [FILE...]
#   scripts/check-format.sh [--fix] [FILE...]   (default: every .h and .cpp git tracks, and
#                                               the new ones it does not track yet and
#                                               does not ignore)
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "check-format: clang-format is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
fix=no
[ "${1:-}" = --fix ] && fix=yes && shift
files=()
if [ $# -gt 0 ]; then
  files=("$@")
else
  # A new file is checked before it is added, as CI will check it after.
  while IFS= read -r -d '' f; do files+=("$f"); done < <(git ls-files -z --cached --others --exclude-standard -- '*.h' '*.cpp')
fi
if [ $fix = yes ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -r -n 64 clang-format -i
  echo "check-format: formatted ${#files[@]} files"
  exit 0
fi
# One file at a time is slow; xargs hands batches to clang-format, one batch after the
# other so that no two reports interleave, and the whole report is captured before it is
# read.
report=$(printf '%s\0' "${files[@]}" | xargs -0 -r -n 64 clang-format --dry-run 2>&1 || true)
bad=$(printf '%s\n' "$report" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
if [ -n "$bad" ]; then
  count=$(printf '%s\n' "$bad" | wc -l)
  echo "check-format: $count files differ from .clang-format (scripts/check-format.sh --fix):"
  printf '  %s\n' $bad
  exit 1
fi
echo "check-format: ok (${#files[@]} files)"
