#!/usr/bin/env bash
# Checks that every C++ source of the tree is as .clang-format writes it, and names the
# files that are not. Fix them with: scripts/check-format.sh --fix
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "check-format: clang-format is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
files=()
while IFS= read -r -d '' f; do files+=("$f"); done < <(git ls-files -z -- '*.h' '*.cpp')
if [ "${1:-}" = --fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -r -n 64 clang-format -i
  echo "check-format: formatted ${#files[@]} files"
  exit 0
fi
# One file at a time is slow; xargs hands batches to clang-format and each batch's
# report is captured whole, so nothing is cut off by a reader that stops early.
report=$(printf '%s\0' "${files[@]}" | xargs -0 -r -n 64 -P "$(nproc)" clang-format --dry-run 2>&1 || true)
bad=$(printf '%s\n' "$report" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
if [ -n "$bad" ]; then
  count=$(printf '%s\n' "$bad" | wc -l)
  echo "check-format: $count files differ from .clang-format (scripts/check-format.sh --fix):"
  printf '  %s\n' $bad
  exit 1
fi
echo "check-format: ok (${#files[@]} files)"
