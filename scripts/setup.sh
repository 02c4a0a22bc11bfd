# Sourced by sample.sh and test.sh: makes sure what the build needs is
# installed, and that a build tree made with another generator is configured
# afresh (the generator is set in CMakePresets.json, in one place).
#
# A missing Debian package is installed when the scripts run as root on a
# system with apt-get; otherwise it is named, and the script stops.

# vx_need PACKAGE TEST...: TEST (a command) succeeds when PACKAGE is there.
vx_missing=()
vx_need() {
  local pkg=$1
  shift
  "$@" >/dev/null 2>&1 || vx_missing+=("$pkg")
}
vx_need cmake command -v cmake
vx_need ninja-build command -v ninja
vx_need g++ command -v g++
vx_need libgtest-dev test -e /usr/include/gtest/gtest.h
vx_need nlohmann-json3-dev test -e /usr/include/nlohmann/json.hpp
if [ ${#vx_missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing ${vx_missing[*]} (apt-get)"
    apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${vx_missing[@]}" >/dev/null
  else
    echo "Missing: ${vx_missing[*]}. Install them (Debian: sudo apt-get install ${vx_missing[*]}) and run again." >&2
    exit 1
  fi
fi

# vx_fresh_generator DIR: forgets a tree's configuration when it was made
# with a generator other than the presets' one.
vx_fresh_generator() {
  local cache=$1/CMakeCache.txt
  if [ -f "$cache" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$cache"; then
    rm -rf "$cache" "$1/CMakeFiles"
  fi
}
