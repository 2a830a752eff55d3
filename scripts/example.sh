#!/usr/bin/env bash
# Generates the synthetic example recordings, writes a settings file for them and runs a
# real batch, then prints where everything is.
#   scripts/example.sh [FOLDER]     (default: example/ in the source tree; a relative
#                                    FOLDER is taken from the caller's folder)
set -euo pipefail
if [ $# -gt 0 ]; then
  mkdir -p "$1"
  root=$(cd "$1" && pwd)
fi
cd "$(dirname "$0")/.."
root=${root:-$PWD/example}
build=${NV_BUILD_DIR:-build}
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target noctivagrant nv-make-example >/dev/null

mkdir -p "$root"
rm -rf "$root/recordings"
"$build/tests/nv-make-example" "$root/recordings" >/dev/null

# Bat mode: the call detector, one WAV file per detection, the GPS table and the noise
# levels in the A-weighted band.
cat >"$root/settings.ini" <<EOF
[global]
mode=0
[input]
directory=$root/recordings
subdirs=1
[output]
directory=$root/out
noise=2
[output/wav]
enable0=1
[output/gps]
format=1
[noise]
enabled=1
period=60
A_Weighted=1
EOF

"$build/noctivagrant" --batch "$root/settings.ini"

echo "Recordings:  $root/recordings"
echo "Settings:    $root/settings.ini"
echo "Outputs in   $root/out:"
for f in log.txt meta.csv noisebyfile.csv noise.csv gps.csv db-batch.qdb; do
  [ -e "$root/out/$f" ] && echo "  $f"
done
# Listings are captured whole and cut afterwards: a reader that stops early (head) would
# leave its writer to SIGPIPE, which pipefail turns into a failed example.
written=$(grep '^OK ' "$root/out/log.txt" || true)
count=0
[ -n "$written" ] && count=$(printf '%s\n' "$written" | wc -l)
echo "  $count detection WAV files (one line each in log.txt), e.g.:"
printf '%s\n' "$written" | sed -n '1,3s/^OK         : /    /p'
noise=$(find "$root/out" -path '*/NOISE/*' -name '*.wav' 2>/dev/null | sort || true)
[ -n "$noise" ] && echo "  noise moved aside, e.g. ${noise%%$'\n'*}"

echo "Read the batch database file with: gzip -dc $root/out/db-batch.qdb"
