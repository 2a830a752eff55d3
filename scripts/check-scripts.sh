#!/usr/bin/env bash
# Finds pipelines in pipefail shell scripts that end in a reader that may stop before its
# writer has written everything (grep -q or -m, head, read, sed or awk that quit early):
# the writer then dies of SIGPIPE, pipefail hands its 141 to the pipeline, and the script
# fails at random, more often on a loaded machine. Count or capture instead (grep -c, a
# variable, a file). Prints "file:line: text" per such pipeline and fails when there is one.
#   scripts/check-scripts.sh [FILE...]   (default: every shell script of the tree)
set -euo pipefail
cd "$(dirname "$0")/.."
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  while IFS= read -r -d '' f; do files+=("$f"); done < <(
    { find scripts bench tests -type f -name '*.sh' -print0; [ -f .ci/run ] && printf '%s\0' .ci/run; } | sort -z)
fi
status=0
for f in "${files[@]}"; do
  grep -Eq '^[[:space:]]*set[[:space:]].*pipefail' "$f" || continue
  # A line ending in "|" or "\" goes on in the next one; comments are dropped.
  hits=$(awk '
    function flush() { if (text != "") print first ":" text; text = "" }
    { line = $0; sub(/^[[:space:]]*#.*/, "", line) }
    text == "" { first = NR }
    { text = text line }
    text ~ /\\$/ { sub(/\\$/, " ", text); next }
    text ~ /\|[[:space:]]*$/ { next }
    { flush() }
    END { flush() }' "$f" |
    grep -E '(^|[^|])\|[[:space:]]*(grep[[:space:]]([^|]*[[:space:]])?(-[a-zA-Z]*[qm]|--quiet|--silent|--max-count)|head([[:space:]]|$|\))|read([[:space:]]|$)|sed[[:space:]][^|]*(^|[0-9;}'"'"'"[:space:]])q([[:space:];}'"'"'"]|$)|awk[[:space:]][^|]*[^a-z_]exit([^a-z_]|$))' || true)
  if [ -n "$hits" ]; then
    while IFS= read -r hit; do echo "$f:$hit"; done <<<"$hits"
    status=1
  fi
done
[ $status -eq 0 ] && echo "check-scripts: ok (${#files[@]} scripts)"
exit $status
