#!/usr/bin/env bash
# Runs the README's tour as written and checks that it prints what the
# README shows.
#
#   tools/tour_test.sh SOURCE_DIR BUILD_DIR [--print]
#
# The tour is the section "## A tour with the sample file". In its indented
# blocks a line "$ COMMAND" is a command, and the indented lines after it, up
# to the next command or the end of the block, are what it prints. The
# commands run one after the other in one shell, from the top of a scratch
# stand-in for a fresh clone whose build/release is BUILD_DIR (the README's
# scripts/sample.sh builds that folder; here the test build stands in for
# it). --print shows what the commands print, in the README's form, instead
# of comparing.
set -uo pipefail
src=$1
build=$(cd "$2" && pwd)
print=${3:-}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vxtour.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/clone/build"
ln -s "$build" "$scratch/clone/build/release"

# The tour's commands and their outputs, from the README.
commands=()
expected=()
in_tour=0
current=-1
pending_blank=""
while IFS= read -r line; do
  if [[ $line == "## A tour with the sample file" ]]; then in_tour=1; continue; fi
  [[ $in_tour == 1 && $line == "## "* ]] && break
  [[ $in_tour == 1 ]] || continue
  if [[ $line == "    \$ "* ]]; then
    commands+=("${line#    \$ }")
    expected+=("")
    current=$((${#commands[@]} - 1))
    pending_blank=""
  elif [[ $line == "    "* && $current -ge 0 ]]; then
    expected[$current]+="$pending_blank${line#    }"$'\n'
    pending_blank=""
  elif [[ -z $line && $current -ge 0 ]]; then
    pending_blank+=$'\n'  # kept only when the block goes on
  else
    current=-1
    pending_blank=""
  fi
done <"$src/README.md"
if [[ ${#commands[@]} -eq 0 ]]; then
  echo "tour_test: no tour found in $src/README.md" >&2
  exit 1
fi

# One shell runs them all, as a reader would type them, with a marker after
# each command's output.
marker="@@tour-step-done@@"
script="$scratch/tour.sh"
: >"$script"
for cmd in "${commands[@]}"; do
  printf '%s 2>&1\necho %s\n' "$cmd" "$marker" >>"$script"
done
actual_all=$(cd "$scratch/clone" && env -u NO_COLOR -u CDPATH -u COLUMNS -u COLORTERM TERM=dumb LC_ALL=C bash "$script" 2>&1; printf x)
actual_all=${actual_all%x}

status=0
rest=$actual_all
for i in "${!commands[@]}"; do
  got=${rest%%"$marker"$'\n'*}
  rest=${rest#*"$marker"$'\n'}
  if [[ $print == --print ]]; then
    printf '    $ %s\n' "${commands[$i]}"
    [[ -n $got ]] && printf '%s' "$got" | sed 's/^/    /; s/^    $//'
    continue
  fi
  if [[ "$got" != "${expected[$i]}" ]]; then
    echo "tour_test: \$ ${commands[$i]}" >&2
    diff <(printf '%s' "${expected[$i]}") <(printf '%s' "$got") >&2
    status=1
  fi
done
[[ $status == 0 && $print != --print ]] && echo "tour_test: ${#commands[@]} commands print what the README shows"
exit $status
