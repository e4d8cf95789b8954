#!/usr/bin/env bash
# The Debian package of a build tree, made by cpack from what is built (no second build):
# its file name, every unit of deploy/ and the program each one starts, pppd's link hooks,
# nothing of the tests, the host tools among its dependencies and every file under /etc a
# conffile. Then installed with dpkg -i into a scratch root, as on a clean box that has
# nothing of ours: the postinst enables every unit but the on-demand ones, and every program
# starts from there with the libraries the package put beside it (the
# tools answer --help, the services log their first line). Runs in the sandbox, so that the
# postinst cannot reach the host's systemd and the services started touch only the sandbox.
#   package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d)
running=
clean_up() {
  [ -z "$running" ] || kill -9 "$running" 2>/dev/null || true
  rm -rf "$work"
}
trap clean_up EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# The dependency list of the shared libraries is left out here: dpkg-shlibdeps on the
# sanitizer build's binaries costs half a minute and would name the sanitizer libraries; the
# release package has it. Nor is the sanitizer build's quarter gigabyte compressed.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" \
  -D CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF -D CPACK_DEBIAN_COMPRESSION_TYPE=none \
  >"$work/cpack.log" 2>&1 ||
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

# A clean box has none of the tools the services run: the package brings them.
depends=$(dpkg-deb -f "$deb" Depends)
for tool in nftables iproute2 dnsmasq network-manager systemd iputils-ping sqlite3; do
  grep -Eq "(^|, )$tool( |,|$)" <<<"$depends" || fail "Depends does not name $tool: $depends"
done
# The web services' HTTP engine is the distribution's, so its security fixes come with apt.
grep -Eq "(^|, )libmicrohttpd12( |,|$)" <<<"$depends" ||
  fail "Depends does not name libmicrohttpd12: $depends"

# Installed on a clean box: an empty root and package database. The maintainer scripts run
# outside a chroot (the scratch root has no shell), told the root through DPKG_ROOT, as
# dpkg runs them for such roots.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
mkdir -p "$root/etc/dnsmasq.d"  # dnsmasq's, which the package depends on
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
if ! dpkg --root="$root" --force-script-chrootless --force-depends -i "$deb" \
    >"$work/dpkg.log" 2>&1; then
  cat "$work/dpkg.log" >&2
  fail "dpkg -i did not install the package"
fi
status=$(dpkg-query --root="$root" -W -f='${Status}' taluvex 2>/dev/null || true)
[ "$status" = "install ok installed" ] || fail "the package is '$status' after dpkg -i"

# The session service's unit binds the dnsmasq drop-in on its own: it must exist, and say
# nothing until the admin renders it.
dropin="$root/etc/dnsmasq.d/taluvex.conf"
[ -f "$dropin" ] && [ ! -s "$dropin" ] || fail "the postinst did not create an empty $dropin"

conffiles=$(dpkg-query --root="$root" -W -f='${Conffiles}\n' taluvex | awk 'NF {print $1}')
for file in $(grep '^\./etc/.*[^/]$' <<<"$listing"); do
  grep -qx "${file#.}" <<<"$conffiles" || fail "${file#.} is not a conffile"
done

on_demand=" $(sed -n 's/^on_demand="\(.*\)"$/\1/p' "$root/var/lib/dpkg/info/taluvex.postinst") "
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

# Every program finds its libraries in the scratch root, where the package put them, and
# nowhere else (not in the build tree, not under another prefix).
programs=$(find "$root/usr/bin" "$root/usr/lib/taluvex" -type f -perm -0100 ! -name "*.so*" \
  -exec sh -c 'head -c 4 "$1" | grep -q ELF' sh {} \; -print)
[ -n "$programs" ] || fail "no program installed"
for program in $programs; do
  libraries=$(LD_TRACE_LOADED_OBJECTS=1 "$program" 2>&1) || true
  if grep -q "not found" <<<"$libraries"; then
    fail "${program#"$root"} misses libraries: $(grep "not found" <<<"$libraries" | tr -s ' \t\n' ' ')"
  fi
  while read -r library; do
    library=$(realpath -m "$library")
    [[ "$library" == "$root/usr/lib/taluvex/"* ]] ||
      fail "${program#"$root"} loads $library from outside the package"
  done < <(awk '$1 ~ /^libtaluvex/ {print $3}' <<<"$libraries")
done

# The services log their first line (past the loader and their start), and are killed then;
# the tools answer --help.
first_line() {
  local program=$1 log=$2 pid
  TALUVEX_LOG_LEVEL=INFO "$program" >"$log" 2>&1 &
  pid=$!
  running=$pid
  for _ in $(seq 300); do
    [ -s "$log" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  running=
  [ -s "$log" ] && ! grep -q "error while loading shared libraries" "$log"
}
services=" "
for unit in "${units[@]}"; do
  for program in $(sed -n 's/^ExecStart=[-@:+!]*\([^ ]*\).*/\1/p' "$root/usr/lib/systemd/system/$unit"); do
    services+="$root$program "
    log="$work/$(basename "$program").log"
    first_line "$root$program" "$log" || fail "$program did not start: $(head -c 500 "$log")"
  done
done
for program in $programs; do
  [[ "$services" == *" $program "* ]] && continue
  "$program" --help >"$work/help.log" 2>&1 ||
    fail "${program#"$root"} --help failed: $(head -c 500 "$work/help.log")"
done

[ "$failed" -eq 0 ] &&
  echo "package $(basename "$deb"): ${#units[@]} unit(s), $enabled enabled on install," \
    "$(wc -w <<<"$programs") program(s) started from a scratch root"
exit "$failed"
