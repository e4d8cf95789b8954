#!/usr/bin/env bash
# The Debian package of a build tree, made by cpack from what is built (no second build): its
# file name, every unit of deploy/ and the program each one starts, pppd's link hooks, nothing
# of the tests, and a postinst that enables every unit but the on-demand ones, which it leaves
# disabled. Runs in the sandbox, so that the postinst cannot reach the host's systemd.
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

long_listing=$(dpkg-deb -c "$deb")
listing=$(awk '{print $6}' <<<"$long_listing")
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
for hook in "$src"/deploy/ppp/*/*; do
  installed="./etc/ppp/$(basename "$(dirname "$hook")")/$(basename "$hook")"
  grep -qx "$installed" <<<"$listing" || fail "pppd hook $installed is not in the package"
  grep -q "^-rwxr-xr-x .* $installed\$" <<<"$long_listing" || fail "$installed is not executable"
done

# Installed on a box: the maintainer script as dpkg runs it, on the unpacked package.
root="$work/root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"
DPKG_ROOT="$root" DPKG_MAINTSCRIPT_PACKAGE=taluvex DPKG_MAINTSCRIPT_NAME=postinst \
  "$work/control/postinst" configure
on_demand=" $(sed -n 's/^on_demand="\(.*\)"$/\1/p' "$work/control/postinst") "
enabled=0
for unit in "${units[@]}"; do
  wanted_by=$(sed -n 's/^WantedBy=//p' "$root/usr/lib/systemd/system/$unit")
  link="$root/etc/systemd/system/$wanted_by.wants/$unit"
  if [[ "$on_demand" == *" $unit "* ]]; then
    [ ! -e "$link" ] && [ ! -L "$link" ] || fail "$unit is on demand but enabled by the postinst"
  else
    [ "$(readlink "$link" 2>/dev/null)" = "/usr/lib/systemd/system/$unit" ] ||
      fail "$unit is not enabled by the postinst (no link $link)"
    enabled=$((enabled + 1))
  fi
done

[ "$failed" -eq 0 ] &&
  echo "package $(basename "$deb"): ${#units[@]} unit(s), $enabled enabled on install"
exit "$failed"
