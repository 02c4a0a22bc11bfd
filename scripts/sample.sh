#!/usr/bin/env bash
# Builds the programs, recolours a copy of the sample panel file (white
# foregrounds to red, unless other rules are given) and shows its palette
# before and after the run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh
vx_fresh_generator build/release
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
rules=("$@")
[ ${#rules[@]} -eq 0 ] && rules=(wnnb rnnb)
work=build/sample-run
mkdir -p "$work"
cp build/release/examples/sample.pnl "$work/sample.pnl"
vxpanel=build/release/tools/vxpanel
echo "Before (vxpanel palette):"
"$vxpanel" palette "$work/sample.pnl"
echo
printf "\$ vxcustom %s" "$work/sample.pnl"; printf " '%s'" "${rules[@]}"; echo
status=0
build/release/customize/vxcustom "$work/sample.pnl" "${rules[@]}" || status=$?
echo "(exit status $status)"
echo
echo "After (vxpanel palette):"
"$vxpanel" palette "$work/sample.pnl"
echo
echo "The recoloured copy is $work/sample.pnl; the sample itself, build/release/examples/sample.pnl"
echo "(built from examples/sample.txt), is untouched."
echo "vxpanel preview shows what rules would change before a run; vxpanel dump shows every record."
exit $status
