#!/usr/bin/env bash
# Copy output (bench/copy_bench.cc) against `cp` followed by `sync -f` of the
# copy, on a file of real random data (no sparse shortcuts).  Prints each
# round and the ratio copy/cp of the summed times; lower is better, 1.0 is
# parity.
#
#   SIZE_MB   size of the test file (default 2048)
#   ROUNDS    rounds, each timing both tools in alternating order (default 3)
#   WORK_DIR  where the big files go (default build/bench-data); removed after
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
size_mb=${SIZE_MB:-2048}
rounds=${ROUNDS:-3}
work=${WORK_DIR:-$root/build/bench-data}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVREL_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target copy_bench >/dev/null
bench="$build/copy_bench"

mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
src="$work/src.bin"
need_kb=$((size_mb * 1024 * 3 + 1024 * 1024))
avail_kb=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if [ "$avail_kb" -lt "$need_kb" ]; then
  echo "not enough space in $work: need $((need_kb / 1024)) MB" >&2
  exit 1
fi

echo "creating ${size_mb} MB of random data in $work"
dd if=/dev/urandom of="$src" bs=1M count="$size_mb" status=none
sync -f "$src"

now() { date +%s.%N; }

time_ours() {
  local t0 t1
  t0=$(now)
  "$bench" "$src" "$work/ours.bin"
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

time_cp() {
  local t0 t1
  t0=$(now)
  cp "$src" "$work/cp.bin"
  sync -f "$work/cp.bin"
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

settle() {
  rm -f "$work/ours.bin" "$work/cp.bin"
  sync -f "$work"
}

# One untimed run that also proves the copy is byte-identical.
"$bench" "$src" "$work/ours.bin"
cmp "$src" "$work/ours.bin" || { echo "copy differs from source" >&2; exit 1; }

total_ours=0
total_cp=0
for ((i = 1; i <= rounds; i++)); do
  settle
  if ((i % 2)); then
    a=$(time_ours); settle; b=$(time_cp)
  else
    b=$(time_cp); settle; a=$(time_ours)
  fi
  awk -v i="$i" -v a="$a" -v b="$b" \
    'BEGIN { printf "round %d: copy %.2f s, cp+sync %.2f s, ratio %.3f\n", i, a, b, a / b }'
  total_ours=$(awk -v t="$total_ours" -v a="$a" 'BEGIN { printf "%.3f", t + a }')
  total_cp=$(awk -v t="$total_cp" -v b="$b" 'BEGIN { printf "%.3f", t + b }')
done
settle
awk -v r="$rounds" -v s="$size_mb" -v a="$total_ours" -v b="$total_cp" \
  'BEGIN { printf "copy / (cp + sync -f) over %d rounds of %d MB: %.3f\n", r, s, a / b }'
