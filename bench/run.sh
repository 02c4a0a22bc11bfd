#!/usr/bin/env bash
# Measures vxcustom against copying the file, in one run, on:
#   - files of about 10 and 100 panels and the largest vxgen --max file (the
#     time per panel across sizes);
#   - the largest file and a vxgen --mixed file (about 40 panels in about 230
#     blocks), side by side: vxcustom against cp followed by an fsync of the
#     copy (the floor for writing a file durably) and against plain cp, as
#     ratios of medians; instructions per attribute byte (callgrind, whole
#     run); read, write and fsync calls (strace); peak memory (time -v).
# Then the micro-benchmarks of the hot operations, unless --no-micro.
#
#   bench/run.sh [--runs N] [--no-micro]
#
# Every run of vxcustom works on a fresh copy of the file. Times are medians
# over the runs, in microseconds. A figure whose tool (valgrind, strace,
# /usr/bin/time) is missing is shown as "-". Any run that reports an error
# stops the benchmark. Not part of the test suite; takes a minute or two.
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
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target vxcustom vxgen fsync_copy >/dev/null
if [ "$micro" = 1 ]; then
  cmake --build "$build" --target vxbench_micro >/dev/null 2>&1 || micro=0
fi
vxcustom=$build/customize/vxcustom
vxgen=$build/bench/vxgen
fsync_copy=$build/bench/fsync_copy

rules=('w***' 'r***' '***u' '***g')
work=$(mktemp -d "${TMPDIR:-/tmp}/vxbench.XXXXXX")
trap 'rm -rf "$work"' EXIT

now_us() { local t=${EPOCHREALTIME/./}; echo "${t#0}"; }
median() { sort -n | awk '{a[NR]=$1} END {m=int((NR+1)/2); if (NR%2) print a[m]; else print int((a[m]+a[m+1])/2)}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }

# Checks the output of the run just made ($work/out.txt): fails the benchmark
# on an error message. Kept apart from the run so that the timed part is
# vxcustom alone, as cp and fsync_copy are timed alone.
check_vx() {  # file
  if grep -q '^Error\|^Failed' "$work/out.txt"; then
    echo "vxcustom failed on $1:" >&2
    cat "$work/out.txt" >&2
    exit 1
  fi
}

# Times, over $runs rounds on fresh copies of $1: plain cp, cp + fsync of the
# copy, and vxcustom on a copy. Sets t_cp, t_sync, t_run (medians).
time_file() {
  local orig=$1 copy=$work/copy.pnl t0 t1 t2
  : >"$work/cp.t"; : >"$work/sync.t"; : >"$work/run.t"
  for ((k = 0; k < runs; k++)); do
    rm -f "$copy"
    t0=$(now_us); cp "$orig" "$copy"; t1=$(now_us)
    echo $((t1 - t0)) >>"$work/cp.t"
    rm -f "$copy"
    t0=$(now_us); cp "$orig" "$copy"; "$fsync_copy" "$copy"; t1=$(now_us)
    echo $((t1 - t0)) >>"$work/sync.t"
    rm -f "$copy"; cp "$orig" "$copy"; sync -f "$copy" 2>/dev/null || true
    t1=$(now_us); "$vxcustom" "$copy" "${rules[@]}" >"$work/out.txt"; t2=$(now_us)
    check_vx "$copy"
    echo $((t2 - t1)) >>"$work/run.t"
  done
  t_cp=$(median <"$work/cp.t")
  t_sync=$(median <"$work/sync.t")
  t_run=$(median <"$work/run.t")
}

# One file's figures: name, vxgen arguments.
declare -A row
measure() {
  local name=$1; shift
  local orig=$work/$name.pnl info panels blocks bytes
  info=$("$vxgen" "$@" "$orig")
  panels=$(awk '{print $2}' <<<"$info")
  blocks=$(awk '{print $4}' <<<"$info")
  bytes=$(awk '{print $6}' <<<"$info")
  time_file "$orig"
  row[$name.panels]=$panels
  row[$name.blocks]=$blocks
  row[$name.kbytes]=$(( $(stat -c %s "$orig") / 1024 ))
  row[$name.attr]=$bytes
  row[$name.run]=$t_run
  row[$name.cp]=$t_cp
  row[$name.sync]=$t_sync
  row[$name.vs_sync]=$(ratio "$t_run" "$t_sync")
  row[$name.vs_cp]=$(ratio "$t_run" "$t_cp")
  row[$name.per_panel]=$(awk -v a="$t_run" -v n="$panels" 'BEGIN {printf "%.1f", (n > 0 ? a / n : 0)}')

  row[$name.ipb]=-
  if command -v valgrind >/dev/null 2>&1; then
    cp "$orig" "$work/cg.pnl"
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$vxcustom" "$work/cg.pnl" "${rules[@]}" \
      >/dev/null 2>"$work/cg.err"
    local ir
    ir=$(awk '/Collected :/ {print $NF}' "$work/cg.err")
    row[$name.ipb]=$(awk -v i="$ir" -v b="$bytes" 'BEGIN {printf "%.1f", (b > 0 ? i / b : 0)}')
  fi
  row[$name.reads]=-; row[$name.writes]=-; row[$name.fsyncs]=-
  if command -v strace >/dev/null 2>&1; then
    cp "$orig" "$work/st.pnl"
    strace -f -c -o "$work/st.txt" -e trace=read,pread64,readv,preadv,write,pwrite64,writev,pwritev,fsync,fdatasync \
      "$vxcustom" "$work/st.pnl" "${rules[@]}" >/dev/null
    local count
    count() { awk -v pat="$1" '$NF ~ pat && $4 ~ /^[0-9]+$/ {n += $4} END {print n + 0}' "$work/st.txt"; }
    row[$name.reads]=$(count '^(read|pread64|readv|preadv)$')
    row[$name.writes]=$(count '^(write|pwrite64|writev|pwritev)$')
    row[$name.fsyncs]=$(count '^(fsync|fdatasync)$')
  fi
  row[$name.peak]=-
  if [ -x /usr/bin/time ]; then
    cp "$orig" "$work/tm.pnl"
    row[$name.peak]=$(/usr/bin/time -v "$vxcustom" "$work/tm.pnl" "${rules[@]}" 2>&1 >/dev/null |
      awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}')
    cp "$orig" "$work/tm.pnl"
    row[$name.cp_peak]=$(/usr/bin/time -v cp "$orig" "$work/tm2.pnl" 2>&1 >/dev/null |
      awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}')
  fi
}

echo "vxcustom ${rules[*]}   (medians of $runs runs; times in microseconds)"
echo
echo "Growth: time per panel"
printf '%-8s %7s %7s %10s %10s\n' panels blocks kbytes vxcustom us/panel
for size in 10 100; do
  measure "p$size" --panels "$size"
  printf '%-8s %7s %7s %10s %10s\n' "${row[p$size.panels]}" "${row[p$size.blocks]}" "${row[p$size.kbytes]}" \
    "${row[p$size.run]}" "${row[p$size.per_panel]}"
done
# The largest file leaves 10 blocks for the records the run grows and moves:
# filled to all 250, the run stops at the first record that must move.
measure largest --max --blocks 240
printf '%-8s %7s %7s %10s %10s\n' "${row[largest.panels]}" "${row[largest.blocks]}" "${row[largest.kbytes]}" \
  "${row[largest.run]}" "${row[largest.per_panel]}"
measure mixed --mixed

echo
printf '%-28s %14s %14s\n' '' 'largest' 'mixed'
line() { printf '%-28s %14s %14s\n' "$1" "${row[largest.$2]}" "${row[mixed.$2]}"; }
line 'panels' panels
line 'blocks' blocks
line 'attribute bytes' attr
line 'vxcustom (us)' run
line 'cp + fsync (us)' sync
line 'cp (us)' cp
line 'vxcustom / (cp + fsync)' vs_sync
line 'vxcustom / cp' vs_cp
line 'instructions / attr byte' ipb
line 'read calls' reads
line 'write calls' writes
line 'fsync calls' fsyncs
line 'peak memory (kB)' peak
line 'peak memory of cp (kB)' cp_peak

if [ "$micro" = 1 ]; then
  echo
  "$build/bench/vxbench_micro" --benchmark_min_time=0.2
fi
