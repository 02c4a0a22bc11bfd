#!/usr/bin/env bash
# Builds everything twice, plainly and with address + undefined-behaviour
# sanitizers, warnings as errors, and runs every test in both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)

# The browser test draws vxpanel show's HTML page in headless Chromium and
# reads the screenshot with libpng. Install them when missing and this
# machine allows it (root, with apt-get); otherwise say plainly that the
# browser test is skipped, and why.
browser_skip=""
have_browser() { command -v chromium >/dev/null 2>&1 || command -v chromium-browser >/dev/null 2>&1; }
have_png() { [ -e /usr/include/png.h ]; }
if ! have_browser || ! have_png; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing chromium and libpng-dev for the browser test (apt-get)"
    if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium libpng-dev >/dev/null; then
      apt-get update -qq >/dev/null 2>&1 || true
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium libpng-dev >/dev/null || true
    fi
  fi
  if ! have_browser; then
    browser_skip="chromium is not installed, and this machine cannot install it (that needs root and apt-get; the Debian package is chromium)"
  elif ! have_png; then
    browser_skip="libpng-dev is not installed, and this machine cannot install it"
  fi
fi
[ -n "$browser_skip" ] && echo "scripts/test.sh: the browser test is skipped: $browser_skip"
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
[ -n "$browser_skip" ] && echo "scripts/test.sh: the browser test was skipped: $browser_skip"
exit 0
