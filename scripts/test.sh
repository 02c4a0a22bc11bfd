#!/usr/bin/env bash
# Builds everything twice, plainly and with address + undefined-behaviour
# sanitizers, warnings as errors, and runs every test in both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
# The presets test (build/test-plain) and sanitize (build/test-sanitize).
for variant in plain sanitize; do
  dir=build/test-$variant
  preset=test
  [ "$variant" = sanitize ] && preset=sanitize
  vx_fresh_generator "$dir"
  cmake --preset "$preset" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests ($variant build)"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
done
