#!/usr/bin/env bash
# Checks that two builds of vxcustom behave alike: the same standard output,
# standard error, exit status and resulting file, byte for byte, on many
# generated panel files (vxgen sizes and shapes over several seeds, files
# filled to the block limit, and damaged copies of them) under several rule
# sets. For changes that must not change what a run does.
#
#   bench/compare.sh [--seeds N] [--damaged N] REF_VXCUSTOM NEW_VXCUSTOM [VXGEN]
#
# VXGEN defaults to the reference build's vxgen (REF/../bench/vxgen), so that the
# files stay the same from one comparison to the next.
# Each damaged copy has a few bytes overwritten at offsets chosen from the
# seed, or is cut short. Prints one line per difference and a summary; exits
# 1 when anything differed, 2 on bad usage. Not part of the test suite.
set -euo pipefail

seeds=4
damaged=6
while [ $# -gt 0 ]; do
  case "$1" in
    --seeds) seeds=$2; shift 2 ;;
    --damaged) damaged=$2; shift 2 ;;
    *) break ;;
  esac
done
if [ $# -lt 2 ]; then
  echo "usage: bench/compare.sh [--seeds N] [--damaged N] REF_VXCUSTOM NEW_VXCUSTOM [VXGEN]" >&2
  exit 2
fi
ref=$(realpath "$1")
new=$(realpath "$2")
vxgen=$(realpath "${3:-$(dirname "$ref")/../bench/vxgen}")

work=$(mktemp -d "${TMPDIR:-/tmp}/vxcompare.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/gen" "$work/a" "$work/b"

rule_sets=(
  "w*** r*** ***u ***g"
  "**** ubnw"
  "wn** ob** rb*u gn*b"
  "u*** w*** w*** u***"
  "*by* *nn* ***b c***"
  "x***"
)

# The files: name, vxgen arguments.
files=()
gen() {  # name args...
  local name=$1; shift
  if "$vxgen" "$@" "$work/gen/$name.pnl" >/dev/null 2>&1; then files+=("$name"); fi
}
for ((s = 1; s <= seeds; s++)); do
  gen "p10-s$s" --panels 10 --seed "$s"
  gen "p60-s$s" --panels 60 --seed "$s"
  gen "max240-s$s" --max --blocks 240 --seed "$s"
  gen "mixed-s$s" --mixed --seed "$s"
  gen "fields-s$s" --fields --seed "$s"
done
gen "max250-s1" --max --seed 1

# Damaged copies: a few bytes overwritten, or the file cut short.
RANDOM=19
sound=("${files[@]}")
for name in "${sound[@]}"; do
  size=$(stat -c %s "$work/gen/$name.pnl")
  for ((d = 1; d <= damaged; d++)); do
    out="$name-d$d"
    cp "$work/gen/$name.pnl" "$work/gen/$out.pnl"
    if ((d == damaged)); then
      truncate -s $(((RANDOM * 32768 + RANDOM) % size)) "$work/gen/$out.pnl"
    else
      for ((k = 0; k < d; k++)); do
        off=$(((RANDOM * 32768 + RANDOM) % size))
        byte=$((RANDOM % 256))  # drawn here: a subshell would draw from a seed of its own
        printf "$(printf '\\%03o' "$byte")" |
          dd of="$work/gen/$out.pnl" bs=1 seek="$off" conv=notrunc status=none
      done
    fi
    files+=("$out")
  done
done

# One run in directory $1 of binary $2 with rules $3 on a fresh copy of $4,
# named alike in both directories so that messages that name it match.
run() {
  local dir=$1 bin=$2 rules=$3 name=$4 rc=0 args
  read -r -a args <<<"$rules"  # split on blanks, no globbing of the *s
  rm -f "$dir/f.pnl" "$dir/f.pnl-journal"
  cp "$work/gen/$name.pnl" "$dir/f.pnl"
  (cd "$dir" && "$bin" f.pnl "${args[@]}" >out.txt 2>err.txt) || rc=$?
  echo "$rc" >"$dir/rc.txt"
}

runs=0
diffs=0
changed=0   # runs whose file the reference run changed
declare -A statuses
for name in "${files[@]}"; do
  for rules in "${rule_sets[@]}"; do
    run "$work/a" "$ref" "$rules" "$name"
    run "$work/b" "$new" "$rules" "$name"
    runs=$((runs + 1))
    cmp -s "$work/gen/$name.pnl" "$work/a/f.pnl" || changed=$((changed + 1))
    rc=$(cat "$work/a/rc.txt")
    statuses[$rc]=$((${statuses[$rc]:-0} + 1))
    for part in rc.txt out.txt err.txt f.pnl; do
      if ! cmp -s "$work/a/$part" "$work/b/$part"; then
        echo "differs: $name, rules '$rules': $part"
        diffs=$((diffs + 1))
      fi
    done
    if [ -e "$work/a/f.pnl-journal" ] || [ -e "$work/b/f.pnl-journal" ]; then
      if ! cmp -s "$work/a/f.pnl-journal" "$work/b/f.pnl-journal"; then
        echo "differs: $name, rules '$rules': journal left behind"
        diffs=$((diffs + 1))
      fi
    fi
  done
done
summary=""
for rc in "${!statuses[@]}"; do summary+=" $rc:${statuses[$rc]}"; done
echo "reference: $changed runs changed their file; exit statuses (status:runs):$summary"
echo "$runs runs on ${#files[@]} files (${#sound[@]} sound), ${#rule_sets[@]} rule sets: $diffs differences"
[ "$diffs" = 0 ]
