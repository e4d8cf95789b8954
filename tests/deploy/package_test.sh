#!/usr/bin/env bash
# The Debian package of a build tree, made by cpack from what is built (no second build): its
# file name, every unit of deploy/ and the program each one starts, nothing of the tests, and
# a postinst that enables every unit. Runs in the sandbox, so that the postinst cannot reach
# the host's systemd.
#   package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# The dependency list is left out here: dpkg-shlibdeps on the sanitizer build's binaries
# costs half a minute and would name the sanitizer libraries; the release package has it.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" \
  -D CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; exit 1; }
version=$(sed -n 's/.*SBC_VERSION = "\([^"]*\)".*/\1/p' "$src/services/common/base/version.hpp")
deb="$work/out/taluvex_${version}_$(dpkg --print-architecture).deb"
if [ ! -f "$deb" ]; then
  echo "FAIL: no $(basename "$deb") among: $(ls "$work/out")" >&2
  exit 1
fi

listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
echo "$listing"
units=()
for unit in "$src"/deploy/*.service "$src"/deploy/*.socket "$src"/deploy/*.timer; do
  [ -e "$unit" ] || continue
  units+=("$(basename "$unit")")
  grep -qx "./usr/lib/systemd/system/$(basename "$unit")" <<<"$listing" ||
    fail "unit $(basename "$unit") is not in the package"
  for program in $(sed -n 's/^ExecStart=[-@:+!]*\([^ ]*\).*/\1/p' "$unit"); do
    grep -qx ".$program" <<<"$listing" || fail "$program, started by $(basename "$unit"), is not in the package"
  done
done
[ "${#units[@]}" -gt 0 ] || fail "no unit found in $src/deploy"
if grep -q "_fake\|_test" <<<"$listing"; then fail "a test program is in the package"; fi

# Installed on a box: the maintainer script as dpkg runs it, on the unpacked package.
root="$work/root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"
DPKG_ROOT="$root" DPKG_MAINTSCRIPT_PACKAGE=taluvex DPKG_MAINTSCRIPT_NAME=postinst \
  "$work/control/postinst" configure
for unit in "${units[@]}"; do
  wanted_by=$(sed -n 's/^WantedBy=//p' "$root/usr/lib/systemd/system/$unit")
  link="$root/etc/systemd/system/$wanted_by.wants/$unit"
  [ "$(readlink "$link" 2>/dev/null)" = "/usr/lib/systemd/system/$unit" ] ||
    fail "$unit is not enabled by the postinst (no link $link)"
done

[ "$failed" -eq 0 ] && echo "package $(basename "$deb"): ${#units[@]} unit(s), all enabled on install"
exit "$failed"
