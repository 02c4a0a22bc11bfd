#!/bin/sh
# Runs a Windows program under wine for the build and the tests:
#
#   wine-run.sh WINE PROGRAM [ARGUMENTS...]
#
# Now and then, on a busy machine, wine fails to start a program at all: it
# ends at once, with a failure and without a byte of output. Such a start is
# made again, twice at most. A program that ran prints something (every test
# program names itself first), so a run that failed after starting is never
# repeated, and a program that cannot start at all still fails.
#
# The program's output is kept in files until it ends and then copied out,
# byte for byte, standard output to standard output and standard error to
# standard error: wine's background processes, which inherit them, then hold
# no pipe of the caller's open.
set -u
wine=$1
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/vxwine.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
attempt=1
while :; do
  "$wine" "$@" >"$dir/out" 2>"$dir/err"
  status=$?
  if [ "$status" -eq 0 ] || [ -s "$dir/out" ] || [ -s "$dir/err" ] || [ "$attempt" -ge 3 ]; then
    break
  fi
  echo "wine-run.sh: $1 ended at once with status $status and no output; starting it again" >&2
  attempt=$((attempt + 1))
  sleep 1
done
cat "$dir/out"
cat "$dir/err" >&2
exit "$status"
