#!/usr/bin/env bash
# Times vxcustom on generated panel files of about 10, 100 and the largest
# number of panels that fit, beside cp of the same file in the same run, then
# runs the micro-benchmarks of the hot operations.
#
#   bench/run.sh [--runs N] [--no-micro]
#
# Every run of vxcustom works on a fresh copy; that copy is the cp being
# timed. Times are medians over the runs. Block reads and writes are counted
# by the block cache (VX_IO_STATS) in one extra run. Any run that reports
# an error stops the benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=9
micro=1
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --no-micro) micro=0; shift ;;
    *) echo "usage: bench/run.sh [--runs N] [--no-micro]" >&2; exit 2 ;;
  esac
done

build=${VX_BENCH_BUILD:-build/bench}
gen=()
command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
cmake -S . -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DVX_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target vxcustom vxgen >/dev/null
if [ "$micro" = 1 ]; then
  cmake --build "$build" --target vxbench_micro >/dev/null 2>&1 || micro=0
fi
vxcustom=$build/customize/vxcustom
vxgen=$build/bench/vxgen

rules=('w***' 'r***' '***u' '***g')
work=$(mktemp -d "${TMPDIR:-/tmp}/vxbench.XXXXXX")
trap 'rm -rf "$work"' EXIT

now_us() { local t=${EPOCHREALTIME/./}; echo "${t#0}"; }

median() { sort -n | awk '{a[NR]=$1} END {m=int((NR+1)/2); if (NR%2) print a[m]; else print int((a[m]+a[m+1])/2)}'; }

echo "vxcustom ${rules[*]}   (median of $runs runs; times in microseconds)"
printf '%-8s %7s %7s %10s %10s %7s %10s %8s %8s\n' panels blocks kbytes vxcustom cp ratio us/panel reads writes
for size in 10 100 max; do
  orig=$work/$size.pnl
  if [ "$size" = max ]; then
    # The largest file leaves 10 blocks for the records the run grows and
    # moves: filled to all 250, the run stops at the first record that must
    # move ("Error updating control record").
    info=$("$vxgen" --max --blocks 240 "$orig")
  else
    info=$("$vxgen" --panels "$size" "$orig")
  fi
  panels=$(awk '{print $2}' <<<"$info")
  blocks=$(awk '{print $4}' <<<"$info")
  kbytes=$(( $(stat -c %s "$orig") / 1024 ))

  # The panels vxcustom must list: those of kind p or s.
  : >"$work/cp.times"
  : >"$work/run.times"
  for ((k = 0; k < runs; k++)); do
    copy=$work/copy.pnl
    rm -f "$copy"
    t0=$(now_us)
    cp "$orig" "$copy"
    t1=$(now_us)
    "$vxcustom" "$copy" "${rules[@]}" >"$work/out.txt"
    t2=$(now_us)
    echo $((t1 - t0)) >>"$work/cp.times"
    echo $((t2 - t1)) >>"$work/run.times"
    if grep -q '^Error\|^Failed' "$work/out.txt"; then
      echo "vxcustom failed on the $size file:" >&2
      cat "$work/out.txt" >&2
      exit 1
    fi
  done
  cp "$orig" "$work/copy.pnl"
  io=$(VX_IO_STATS=1 "$vxcustom" "$work/copy.pnl" "${rules[@]}" 2>&1 >/dev/null | awk '/^block reads/ {print $3, $5}')
  t_cp=$(median <"$work/cp.times")
  t_run=$(median <"$work/run.times")
  ratio=$(awk -v a="$t_run" -v b="$t_cp" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  per=$(awk -v a="$t_run" -v n="$panels" 'BEGIN {printf "%.1f", (n > 0 ? a / n : 0)}')
  printf '%-8s %7s %7s %10s %10s %7s %10s %8s %8s\n' "$panels" "$blocks" "$kbytes" "$t_run" "$t_cp" "$ratio" "$per" \
    ${io:-"-" "-"}
done

if [ "$micro" = 1 ]; then
  echo
  "$build/bench/vxbench_micro" --benchmark_min_time=0.2
fi
