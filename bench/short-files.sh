#!/usr/bin/env bash
# What a file costs: the same 1,000 s of audio (384 kHz, one FM call every 100 ms in
# noise) as 1,000 files of 1 s and as 10 files of 100 s, each batch run with the call
# detector at 1 worker on one core and at 2 workers on two, with wall and CPU time and
# the ratio short / long printed per worker count (best of the repeats).
#   bench/short-files.sh [FOLDER]   (default /tmp/nv-bench-short; inputs made once)
# Environment: NV_BINARY (default build/noctivagrant), NV_REPEATS (default 3),
# NV_CORES_1 (default 2), NV_CORES_2 (default 2,3).
set -euo pipefail
root=${1:-/tmp/nv-bench-short}
cd "$(dirname "$0")/.."
program=$(realpath "${NV_BINARY:-build/noctivagrant}")
repeats=${NV_REPEATS:-3}
mkdir -p "$root"

if [ ! -f "$root/made" ]; then
  rm -rf "$root/short" "$root/long"
  # One generator for both sets: ten different seconds, repeated in the same order,
  # cut once into seconds and once into hundreds of seconds.
  python3 - "$root" <<'EOF'
import array, math, os, random, struct, sys
root = sys.argv[1]
rate = 384000
def second(seed):
    rnd = random.Random(seed)
    x = [rnd.gauss(0.0, 30.0) for _ in range(rate)]
    # A 3 ms sweep from 80 to 30 kHz every 100 ms, exponential, with soft edges.
    n = int(0.003 * rate)
    k = math.log(30000.0 / 80000.0) / n
    call = []
    for i in range(n):
        phase = 2 * math.pi * 80000.0 / rate * (math.exp(k * i) - 1) / k
        env = math.sin(math.pi * i / n) ** 2
        call.append(8000.0 * env * math.sin(phase))
    for c in range(10):
        at = c * rate // 10 + 2000
        for i, v in enumerate(call):
            x[at + i] += v
    return array.array('h', (max(-32768, min(32767, int(round(v)))) for v in x)).tobytes()
blocks = [second(s) for s in range(10)]
def wav(path, data):
    with open(path, 'wb') as f:
        f.write(b'RIFF' + struct.pack('<I', 36 + len(data)) + b'WAVEfmt ' +
                struct.pack('<IHHIIHH', 16, 1, 1, rate, 2 * rate, 2, 16) + b'data' + struct.pack('<I', len(data)))
        f.write(data)
def name(s):
    h, m, sec = 20 + s // 3600, s // 60 % 60, s % 60
    return 'BENCH_20190601_%02d%02d%02d.wav' % (h, m, sec)
os.makedirs(root + '/short'); os.makedirs(root + '/long')
for s in range(1000): wav(root + '/short/' + name(s), blocks[s % 10])
for l in range(10): wav(root + '/long/' + name(100 * l), b''.join(blocks[s % 10] for s in range(100 * l, 100 * l + 100)))
EOF
  touch "$root/made"
fi
cat "$root"/short/*.wav "$root"/long/*.wav >/dev/null

# Best wall and CPU seconds of the batch over one set: "wall cpu".
run() {
  local set=$1 threads=$2 cores=$3 best=""
  printf '[global]\nmode=0\nthreads=%s\n[input]\ndirectory=%s\n[output]\ndirectory=%s\nnoise=2\n' \
    "$threads" "$root/$set" "$root/out-$set" >"$root/$set.ini"
  for _ in $(seq "$repeats"); do
    rm -rf "$root/out-$set"
    /usr/bin/time -o "$root/time" -f '%e %U %S' taskset -c "$cores" env HOME="$root/home" "$program" \
      --batch "$root/$set.ini" >/dev/null 2>&1
    local t
    t=$(tail -n 1 "$root/time" | awk '{ printf "%.3f %.3f", $1, $2 + $3 }')
    best=$(printf '%s\n%s\n' "$best" "$t" | awk 'NF { if (!w || $1 < w) w = $1; if (!c || $2 < c) c = $2 } END { print w, c }')
  done
  echo "$best"
}

printf '%-9s %-14s %8s %8s\n' workers set wall_s cpu_s
for threads in 1 2; do
  if [ "$threads" = 1 ]; then cores=${NV_CORES_1:-2}; else cores=${NV_CORES_2:-2,3}; fi
  s=$(run short "$threads" "$cores")
  l=$(run long "$threads" "$cores")
  printf '%-9s %-14s %8s %8s\n' "$threads" "1000 x 1 s" $s
  printf '%-9s %-14s %8s %8s\n' "$threads" "10 x 100 s" $l
  echo "$s $l" | awk -v t="$threads" '{ printf "%-9s %-14s %7.2fx %7.2fx\n", t, "ratio", $1 / $3, $2 / $4 }'
done
