#!/usr/bin/env bash
# Keeps the library ladder one-way: a library folder may include its own headers and
# those of the folders on lower rungs, never a folder on its own rung or above.
# fuzz/ and bench/ sit on top of every rung and tests/ may include anything: they are
# not checked. Prints "file:line: folder includes higher folder" per offending include
# and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# The ladder, lowest rung first; folders on one line share a rung and do not include
# each other.
ladder='
foundation
storage
analysis cloud cluster database
autoid
batch
output training
app
'

declare -A rung
folders=()
level=0
while read -r line; do
  [ -z "$line" ] && continue
  for folder in $line; do rung[$folder]=$level; folders+=("$folder"); done
  level=$((level + 1))
done <<< "$ladder"

status=0
for folder in "${folders[@]}"; do
  [ -d "$folder" ] || { echo "check-layers: ladder names $folder, which is not a folder" >&2; status=1; continue; }
  while IFS=: read -r file line target; do
    [ "$target" = "$folder" ] && continue
    if [ -z "${rung[$target]+set}" ]; then
      echo "$file:$line: $folder includes $target, which is not on the ladder"
      status=1
    elif [ "${rung[$target]}" -ge "${rung[$folder]}" ]; then
      echo "$file:$line: $folder includes higher folder $target"
      status=1
    fi
  done < <(find "$folder" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z |
    xargs -0 -r grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]*/' |
    sed -E 's|^([^:]*):([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"/]*)/.*|\1:\2:\3|')
done

# Every library folder must be on the ladder, or its includes go unchecked.
for dir in */; do
  dir=${dir%/}
  case $dir in tests|fuzz|bench|scripts|cmake|build*) continue ;; esac
  if [ -z "${rung[$dir]+set}" ] && compgen -G "$dir/*.cpp" > /dev/null; then
    echo "check-layers: folder $dir holds sources but is not on the ladder" >&2
    status=1
  fi
done

[ $status -eq 0 ] && echo "check-layers: ok"
exit $status
