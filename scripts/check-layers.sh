#!/usr/bin/env bash
# Keeps the library ladder one-way: a library folder may include its own headers and
# those of the folders on lower rungs, never a folder on its own rung or above.
# fuzz/ and bench/ sit on top of every rung and tests/ may include anything: they are
# not checked. Prints "file:line: folder includes higher folder" per offending include
# and fails when there is one.
#
# With --link BUILD_DIR it checks the built libraries as well: no library may need a
# symbol that only a library on its own rung or above defines (a declaration below
# whose definition lives above is an include that goes down and a link that goes up).
# Prints "libnv_X needs SYMBOL, defined only in libnv_Y" per such symbol.
set -euo pipefail
cd "$(dirname "$0")/.."
build=
if [ "${1:-}" = --link ]; then
  build=${2:?"--link needs the build folder"}
fi

# The ladder as CMakeLists.txt builds it (NV_LADDER), lowest rung first, one rung a line;
# the folders of one rung do not include each other.
ladder=$(sed -n 's/^set(NV_LADDER \(.*\))$/\1/p' CMakeLists.txt | tr -d '"' | tr ' ,' '\n ')
[ -n "$ladder" ] || { echo "check-layers: CMakeLists.txt sets no NV_LADDER" >&2; exit 1; }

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

# The link: per library, the symbols it needs and does not define itself, against the
# libraries that define them.
if [ -n "$build" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  for folder in "${folders[@]}"; do
    lib="$build/libnv_$folder.a"
    [ -f "$lib" ] || { echo "check-layers: $lib was not built" >&2; status=1; continue; }
    nm --defined-only -g "$lib" 2>/dev/null | awk 'NF == 3 {print $3}' | sort -u > "$work/def_$folder"
    nm --undefined-only -g "$lib" 2>/dev/null | awk '{print $NF}' | sort -u |
      comm -23 - "$work/def_$folder" > "$work/und_$folder"
  done
  for folder in "${folders[@]}"; do
    [ -f "$work/und_$folder" ] || continue
    # What it needs that no library below defines either.
    below=(/dev/null)
    for lower in "${folders[@]}"; do
      if [ "${rung[$lower]}" -lt "${rung[$folder]}" ] && [ -f "$work/def_$lower" ]; then below+=("$work/def_$lower"); fi
    done
    sort -u "${below[@]}" | comm -23 "$work/und_$folder" - > "$work/up"
    for other in "${folders[@]}"; do
      if [ "$other" = "$folder" ] || [ "${rung[$other]}" -lt "${rung[$folder]}" ] || [ ! -f "$work/def_$other" ]; then
        continue
      fi
      while read -r symbol; do
        echo "libnv_$folder needs $(c++filt "$symbol"), defined only in libnv_$other"
        status=1
      done < <(comm -12 "$work/up" "$work/def_$other")
    done
  done
fi

[ $status -eq 0 ] && echo "check-layers: ok${build:+ (includes and link)}"
exit $status
