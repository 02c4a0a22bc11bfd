#!/usr/bin/env bash
# Measures vxcustom against the I/O a safe run cannot avoid, in one run, on:
#   - files of about 10 and 100 panels and the largest vxgen --max file (the
#     time per panel across sizes);
#   - the largest file, a vxgen --mixed file and a vxgen --fields file (each
#     about 40 panels in about 230 blocks), side by side: vxcustom against
#     the floor (the commit protocol's own I/O on the blocks the run changes,
#     and nothing else), against cp followed by an fsync of the copy and
#     against plain cp, as medians of the ratios paired round by round;
#     instructions per attribute byte (callgrind, whole run); read, write and
#     fsync calls (strace); peak memory (time -v) beside cp's.
# Then the micro-benchmarks of the hot operations, unless --no-micro.
#
#   bench/run.sh [--runs N] [--no-micro]
#
# The floor is ../shared/bench/floor.c (VX_FLOOR_SRC to name another copy),
# built with cc and run with the flags rjJDwFu. The blocks it is given are
# those a run of vxcustom changes, found by comparing the file before and
# after such a run block by block. Each round runs vxcustom, the floor and
# cp + fsync once each, every one on a fresh copy of the file, in an order
# that turns from round to round; the ratios are taken within the round.
# Times are medians over the rounds, in microseconds. A figure whose tool
# (valgrind, strace, /usr/bin/time, cc, the floor's source) is missing is
# shown as "-". Any run that reports an error stops the benchmark. Not part
# of the test suite; takes a minute or two.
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
floor=$build/bench/floor
floor_src=${VX_FLOOR_SRC:-../shared/bench/floor.c}
if [ -f "$floor_src" ] && command -v cc >/dev/null 2>&1 && cc -O2 -o "$floor" "$floor_src" -lpthread 2>/dev/null; then
  :
else
  floor=
fi

rules=('w***' 'r***' '***u' '***g')
work=$(mktemp -d "${TMPDIR:-/tmp}/vxbench.XXXXXX")
trap 'rm -rf "$work"' EXIT

now_us() { local t=${EPOCHREALTIME/./}; echo "${t#0}"; }
median() { sort -n | awk '{a[NR]=$1} END {m=int((NR+1)/2); if (NR%2) print a[m]; else print int((a[m]+a[m+1])/2)}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
fmedian() { sort -g | awk '{a[NR]=$1} END {m=int((NR+1)/2); if (NR%2) printf "%.2f", a[m]; else printf "%.2f", (a[m]+a[m+1])/2}'; }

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

# The blocks a run changes: vxcustom on a copy of $1, compared with $1 2048
# bytes at a time. Sets changed_ranges ("0-3,7,...", blocks of the old file)
# and changed_new (blocks appended).
changed_blocks() {
  local orig=$1 copy=$work/cb.pnl old new
  cp "$orig" "$copy"
  "$vxcustom" "$copy" "${rules[@]}" >"$work/out.txt"
  check_vx "$copy"
  old=$(( $(stat -c %s "$orig") / 2048 ))
  new=$(( $(stat -c %s "$copy") / 2048 ))
  changed_new=$((new - old))
  changed_ranges=$( (cmp -l "$orig" "$copy" 2>/dev/null || true) |
    awk -v old="$old" '{b = int(($1 - 1) / 2048); if (b < old && b != last) {print b; last = b}}' |
    awk 'NR == 1 {a = b = $1; next} $1 == b + 1 {b = $1; next} {printf "%s%s,", a, (a == b ? "" : "-" b); a = b = $1}
         END {if (NR) printf "%s%s", a, (a == b ? "" : "-" b)}')
}

# A fresh copy of $1 at $2, written out, so that one program's timing does
# not pay for writing back the copy made for it.
fresh() { rm -f "$2" "$2-journal"; cp "$1" "$2"; sync -f "$2" 2>/dev/null || true; }

# Times, over $runs rounds on fresh copies of $1: vxcustom, the floor (when
# built) and cp + fsync of the copy, interleaved and in an order that turns
# each round, and plain cp. Sets t_run, t_floor, t_sync, t_cp (medians) and
# r_floor, r_sync, r_cp (medians of the ratios of vxcustom's time to each
# within its round).
time_file() {
  local orig=$1 copy=$work/copy.pnl k j t0 t1 tv tf ts tc
  : >"$work/cp.t"; : >"$work/sync.t"; : >"$work/run.t"; : >"$work/floor.t"
  : >"$work/r_floor.t"; : >"$work/r_sync.t"; : >"$work/r_cp.t"
  for ((k = 0; k < runs; k++)); do
    tf=0
    for ((j = 0; j < 3; j++)); do
      case $(((k + j) % 3)) in
        0)
          fresh "$orig" "$copy"
          t0=$(now_us); "$vxcustom" "$copy" "${rules[@]}" >"$work/out.txt"; t1=$(now_us)
          check_vx "$copy"
          tv=$((t1 - t0)) ;;
        1)
          if [ -n "$floor" ]; then
            fresh "$orig" "$copy"
            t0=$(now_us); "$floor" "$copy" "$changed_ranges" "$changed_new" rjJDwFu; t1=$(now_us)
            tf=$((t1 - t0))
          fi ;;
        2)
          rm -f "$copy"
          t0=$(now_us); cp "$orig" "$copy"; "$fsync_copy" "$copy"; t1=$(now_us)
          ts=$((t1 - t0)) ;;
      esac
    done
    rm -f "$copy"
    t0=$(now_us); cp "$orig" "$copy"; t1=$(now_us)
    tc=$((t1 - t0))
    echo "$tv" >>"$work/run.t"; echo "$ts" >>"$work/sync.t"; echo "$tc" >>"$work/cp.t"
    ratio "$tv" "$ts" >>"$work/r_sync.t"; echo >>"$work/r_sync.t"
    ratio "$tv" "$tc" >>"$work/r_cp.t"; echo >>"$work/r_cp.t"
    if [ -n "$floor" ]; then
      echo "$tf" >>"$work/floor.t"
      ratio "$tv" "$tf" >>"$work/r_floor.t"; echo >>"$work/r_floor.t"
    fi
  done
  t_cp=$(median <"$work/cp.t")
  t_sync=$(median <"$work/sync.t")
  t_run=$(median <"$work/run.t")
  r_sync=$(fmedian <"$work/r_sync.t")
  r_cp=$(fmedian <"$work/r_cp.t")
  t_floor=-; r_floor=-
  if [ -n "$floor" ]; then
    t_floor=$(median <"$work/floor.t")
    r_floor=$(fmedian <"$work/r_floor.t")
  fi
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
  changed_blocks "$orig"
  time_file "$orig"
  row[$name.panels]=$panels
  row[$name.blocks]=$blocks
  row[$name.kbytes]=$(( $(stat -c %s "$orig") / 1024 ))
  row[$name.attr]=$bytes
  row[$name.run]=$t_run
  row[$name.cp]=$t_cp
  row[$name.sync]=$t_sync
  row[$name.floor]=$t_floor
  row[$name.vs_floor]=$r_floor
  row[$name.vs_sync]=$r_sync
  row[$name.vs_cp]=$r_cp
  row[$name.changed]=$(awk -F, -v n="$changed_new" '{for (i = 1; i <= NF; i++) {split($i, r, "-"); c += (r[2] == "" ? 1 : r[2] - r[1] + 1)}} END {print c + n}' <<<"$changed_ranges")
  row[$name.per_panel]=$(awk -v a="$t_run" -v n="$panels" 'BEGIN {printf "%.1f", (n > 0 ? a / n : 0)}')

  row[$name.ipb]=-
  row[$name.ir]=-
  if command -v valgrind >/dev/null 2>&1; then
    cp "$orig" "$work/cg.pnl"
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$vxcustom" "$work/cg.pnl" "${rules[@]}" \
      >/dev/null 2>"$work/cg.err"
    local ir
    ir=$(awk '/Collected :/ {print $NF}' "$work/cg.err")
    row[$name.ipb]=$(awk -v i="$ir" -v b="$bytes" 'BEGIN {printf "%.1f", (b > 0 ? i / b : 0)}')
    row[$name.ir]=$ir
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

echo "vxcustom ${rules[*]}   (medians of $runs rounds; times in microseconds; ratios are medians of paired ratios)"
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
measure fields --fields

echo
printf '%-28s %14s %14s %14s\n' '' 'largest' 'mixed' 'fields'
line() { printf '%-28s %14s %14s %14s\n' "$1" "${row[largest.$2]}" "${row[mixed.$2]}" "${row[fields.$2]}"; }
line 'panels' panels
line 'blocks' blocks
line 'blocks the run changes' changed
line 'attribute bytes' attr
line 'vxcustom (us)' run
line 'floor (us)' floor
line 'cp + fsync (us)' sync
line 'cp (us)' cp
line 'vxcustom / floor' vs_floor
line 'vxcustom / (cp + fsync)' vs_sync
line 'vxcustom / cp' vs_cp
line 'us / panel' per_panel
line 'instructions' ir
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
