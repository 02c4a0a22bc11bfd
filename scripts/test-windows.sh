#!/usr/bin/env bash
# Cross-builds everything for 64-bit Windows with mingw-w64 (warnings as
# errors, GoogleTest built from Debian's source package) and runs every test
# under wine. Installs what it needs when it runs as root with apt.
#
# One wineserver is started for the whole run, with a prefix inside the
# build folder, and stopped at the end: wine's background processes would
# otherwise hold the tests' output pipes open and ctest would never end.
# Arguments are passed on to ctest (e.g. -R CommitFaults).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/test-windows

have() { command -v "$1" >/dev/null 2>&1; }
if ! have x86_64-w64-mingw32-g++-posix || ! have wine || ! have wineserver || [ ! -d /usr/src/googletest ]; then
  if [ "$(id -u)" = 0 ] && have apt-get; then
    echo "== installing the cross compilers, wine and GoogleTest's source"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      g++-mingw-w64-x86-64 mingw-w64 wine wine64 googletest >/dev/null
  else
    echo "test-windows.sh needs g++-mingw-w64-x86-64, mingw-w64, wine, wine64 and googletest (Debian packages)" >&2
    exit 1
  fi
fi

mkdir -p "$dir/wineprefix"
export WINEPREFIX="$PWD/$dir/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no .NET or browser engine to set up in the prefix
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
echo "== preparing the wine prefix"
wine wineboot --init >/dev/null 2>&1 || true

gen=()
have ninja && gen=(-G Ninja)
cmake -S . -B "$dir" "${gen[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVX_WERROR=ON >/dev/null
cmake --build "$dir" -j 2
echo "== tests (Windows build, under wine)"
ctest --test-dir "$dir" -j 2 --output-on-failure "$@"
