#!/usr/bin/env bash
# Makes the .deb of a configured build tree and checks it as a user's system
# would see it: its control fields, the files it installs (stripped programs,
# gzipped manual pages, copyright and changelog, shell completion) and what
# lintian finds. Without lintian the last check is skipped, and says so.
#
#   scripts/package_check.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
out=$(mktemp -d "${TMPDIR:-/tmp}/vxdeb.XXXXXX")
trap 'rm -rf "$out"' EXIT
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >/dev/null
deb=$(ls "$out"/*.deb)
status=0
fail() { echo "package_check: $*" >&2; status=1; }

contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
for f in /usr/bin/vxcustom /usr/bin/vxpanel \
         /usr/share/man/man1/vxcustom.1.gz /usr/share/man/man1/vxpanel.1.gz \
         /usr/share/doc/vxcustom/copyright /usr/share/doc/vxcustom/changelog.gz \
         /usr/share/doc/vxcustom/examples/sample.txt \
         /usr/share/bash-completion/completions/vxpanel /usr/share/bash-completion/completions/vxcustom \
         /usr/share/zsh/vendor-completions/_vxpanel /usr/share/zsh/vendor-completions/_vxcustom; do
  grep -qx "$f" <<<"$contents" || fail "$f is not in the package"
done
grep -q '\.1$' <<<"$contents" && fail "a manual page is not gzipped"

[[ $(dpkg-deb -f "$deb" Maintainer) =~ \<.+@.+\> ]] || fail "the maintainer has no address"
[[ $(dpkg-deb -f "$deb" Description | wc -l) -ge 3 ]] || fail "the description has no long part"

root="$out/root"
dpkg-deb -x "$deb" "$root"
for p in vxcustom vxpanel; do
  if readelf -S "$root/usr/bin/$p" | grep -q '\.symtab'; then fail "usr/bin/$p is not stripped"; fi
done

if command -v lintian >/dev/null 2>&1; then
  # Findings at error and warning level fail the check; informational
  # ones are shown. Known and left: binary-has-unneeded-section .comment
  # (the compiler's version string, which strip keeps).
  report=$(lintian --tag-display-limit 0 --display-info "$deb" 2>&1 | grep -v "^running with root privileges" || true)
  [[ -n $report ]] && echo "$report"
  grep -qE '^[EW]: ' <<<"$report" && fail "lintian has errors or warnings"
else
  echo "package_check: SKIPPED lintian: it is not installed (Debian: apt-get install lintian)" >&2
fi
[[ $status == 0 ]] && echo "package_check: $(basename "$deb") holds what it should"
exit $status
