#!/usr/bin/env bash
# The Debian package of a build tree, made by cpack from what is built (no second build):
# its file name and architecture (a cross build's is its target's, and so are its programs),
# every unit of deploy/ and the program each one starts, the memory caps of its platform,
# pppd's link hooks, the forwarding setting, nothing of the tests, the host tools among its
# dependencies and
# every file under /etc a conffile; its programs stripped, their debug info in the symbols
# package under their build ids, and (for an optimised build) its size. Then installed with
# dpkg -i into a scratch root, as on a clean box that has nothing of ours: the postinst
# enables every unit but the on-demand ones and applies the forwarding setting, and every
# program starts from there with the libraries the package put beside it (the tools answer
# --help, the services log their first line). The postinst run again on a box with systemd
# restarts the services, and run by the boot's recovery of a cut-off update it does not wait
# for them. The package is made outside the sandbox, where dpkg-shlibdeps finds the package
# database that names the libraries' packages; the rest runs in the sandbox, so that the
# postinst cannot reach the host's systemd and the services started touch only the sandbox.
#   package_test.sh SOURCE_DIR BUILD_DIR SANDBOX
set -euo pipefail
src=$1
build=$2
# The package the boot test installs (ctest's fixture) is this run's or none: a skip here
# must not leave an earlier run's for it.
if [ "${3:-}" != --in-sandbox ] && [ -n "${TALUVEX_KEEP_PACKAGES:-}" ]; then
  rm -rf "$TALUVEX_KEEP_PACKAGES"
  mkdir -p "$TALUVEX_KEEP_PACKAGES"
fi
if [ ! -f "$build/CPackConfig.cmake" ]; then
  echo "no build tree at $build (scripts/test builds it): skipped"
  exit 77
fi

# The size targets are those of an optimised build: the sanitizer build of the tests, with its
# instrumented code, is ten times their size. Its 300 MB are not compressed
# either: it would cost minutes, and its size is only shown.
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
sanitized=$(sed -n 's/^TALUVEX_SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt")
optimised=0
if [[ "$build_type" =~ ^(Release|RelWithDebInfo|MinSizeRel)$ && "$sanitized" != ON ]]; then
  optimised=1
fi

if [ "${3:-}" != --in-sandbox ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  compression=()
  [ "$optimised" = 1 ] || compression=(-D CPACK_DEBIAN_COMPRESSION_TYPE=none)
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" "${compression[@]}" \
    >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; exit 1; }
  "$3" "$0" "$src" "$build" --in-sandbox "$work"
  # The package stays for the boot test where it asks for it; the symbols package it never
  # reads does not.
  if [ -n "${TALUVEX_KEEP_PACKAGES:-}" ]; then
    cp "$work"/out/*.deb "$TALUVEX_KEEP_PACKAGES/"
  fi
  exit
fi
work=$4
running=
clean_up() {
  [ -z "$running" ] || kill -9 "$running" 2>/dev/null || true
}
trap clean_up EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

version=$(sed -n 's/.*SBC_VERSION = "\([^"]*\)".*/\1/p' "$src/services/common/base/version.hpp")
# A cross build's package is for the architecture its toolchain builds for; a native build's
# for this machine's.
arch=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$arch" ] || arch=$(dpkg --print-architecture)
deb="$work/out/taluvex_${version}_${arch}.deb"
dbgsym="$work/out/taluvex-dbgsym_${version}_${arch}.ddeb"
for file in "$deb" "$dbgsym"; do
  if [ ! -f "$file" ]; then
    echo "FAIL: no $(basename "$file") among: $(ls "$work/out")" >&2
    exit 1
  fi
done

# Marked for that architecture, with programs for it: the processor each ELF file is built for
# is the one dpkg's architecture names.
case "$arch" in
  amd64) machine="Advanced Micro Devices X86-64" ;;
  armhf) machine="ARM" ;;
  arm64) machine="AArch64" ;;
  *) machine="" ;;
esac
for file in "$deb" "$dbgsym"; do
  [ "$(dpkg-deb -f "$file" Architecture)" = "$arch" ] ||
    fail "$(basename "$file") is marked Architecture: $(dpkg-deb -f "$file" Architecture), not $arch"
done

# Every program and library of the package is stripped, and the symbols package holds its
# debug info under its build id, where gdb looks for it.
mkdir "$work/deb" "$work/dbgsym"
dpkg-deb -x "$deb" "$work/deb"
dpkg-deb -x "$dbgsym" "$work/dbgsym"
build_ids=$(dpkg-deb -f "$dbgsym" Build-Ids)
elves=0
packed=0
while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file" | tail -c 3)" = ELF ] || continue
  elves=$((elves + 1))
  name=${file#"$work/deb"}
  built_for=$(readelf -h "$file" | sed -n 's/^ *Machine: *//p')
  [ -z "$machine" ] || [ "$built_for" = "$machine" ] ||
    fail "$name is built for $built_for in a package for $arch"
  # Read whole before grep -q looks: grep leaving early would end readelf with SIGPIPE, which
  # pipefail takes for a failure.
  sections=$(readelf -S --wide "$file")
  if grep -q ' \.debug_info ' <<<"$sections"; then fail "$name carries its debug info"; fi
  if grep -q ' \.relr\.dyn ' <<<"$sections"; then packed=1; fi
  id=$(readelf -n "$file" | sed -n 's/^ *Build ID: *//p')
  if [ -z "$id" ]; then
    fail "$name has no build id"
    continue
  fi
  grep -qw "$id" <<<"$build_ids" || fail "$name: the symbols package does not list build id $id"
  symbols="/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  if [ ! -f "$work/dbgsym$symbols" ]; then
    fail "$name: the symbols package has no $symbols"
  elif ! grep -q ' \.debug_info ' <<<"$(readelf -S --wide "$work/dbgsym$symbols")"; then
    fail "$name: $symbols holds no debug info"
  fi
done < <(find "$work/deb" -type f -print0)
[ "$elves" -gt 0 ] || fail "no program in the package"
[ "$(dpkg-deb -f "$dbgsym" Package)" = taluvex-dbgsym ] ||
  fail "the symbols package is named $(dpkg-deb -f "$dbgsym" Package)"
grep -q "taluvex (= $version)" <<<"$(dpkg-deb -f "$dbgsym" Depends)" ||
  fail "the symbols package does not depend on taluvex $version: $(dpkg-deb -f "$dbgsym" Depends)"

# A box with a small SD card takes the package of an optimised build: under 10 MB, 30 MB
# installed. The sanitizer build's is checked for its stripping above.
size=$(stat -c %s "$deb")
installed_kib=$(dpkg-deb -f "$deb" Installed-Size)
echo "package $(basename "$deb"): $size bytes, Installed-Size $installed_kib KiB"
if [ "$optimised" = 1 ]; then
  [ "$size" -lt 10000000 ] || fail "the package is $size bytes (10 MB at most)"
  [ "$installed_kib" -lt $((30000000 / 1024)) ] ||
    fail "Installed-Size is $installed_kib KiB (30 MB at most)"
fi

if [ "$optimised" = 1 ]; then
  # Every program is built with Debian's hardening: read-only relocations bound at load, a
  # stack protector and fortified calls.
  while IFS= read -r -d '' file; do
    [ "$(head -c 4 "$file" | tail -c 3)" = ELF ] || continue
    name=${file#"$work/deb"}
    dynamic=$(readelf -dW "$file")
    grep -Eq 'BIND_NOW|FLAGS_1.* NOW' <<<"$dynamic" || fail "$name is not linked with -z now"
    grep -q GNU_RELRO <<<"$(readelf -lW "$file")" || fail "$name is not linked with -z relro"
    symbols=$(readelf --dyn-syms -W "$file")
    grep -q '__stack_chk_fail' <<<"$symbols" || fail "$name has no stack protector"
    grep -q '_chk@' <<<"$symbols" || fail "$name calls no fortified function"
  done < <(find "$work/deb" -type f -print0)

  # The symbols package as an SD card takes it: compressed debug sections, data files, md5sums
  # of the paths it installs, and a size said in the README.
  dbgsym_kib=$(dpkg-deb -f "$dbgsym" Installed-Size)
  echo "symbols package $(basename "$dbgsym"): $(stat -c %s "$dbgsym") bytes, Installed-Size $dbgsym_kib KiB"
  [ "$dbgsym_kib" -lt $((200 * 1024)) ] || fail "the symbols package installs $dbgsym_kib KiB (200 MiB at most)"
  while read -r _ path; do
    [ -f "$work/dbgsym/$path" ] || fail "the symbols package's md5sums name $path, which it does not install"
  done < <(dpkg-deb --ctrl-tarfile "$dbgsym" | tar -xO ./md5sums)
  while IFS= read -r -d '' file; do
    [ "$(stat -c %a "$file")" = 644 ] || fail "${file#"$work/dbgsym"} has mode $(stat -c %a "$file")"
    grep -Eq ' \.debug_info .* C ' <<<"$(readelf -SW "$file")" ||
      fail "${file#"$work/dbgsym"} has its debug sections uncompressed"
  done < <(find "$work/dbgsym/usr/lib/debug" -type f -print0)

  # lintian: an error fails, its warnings are listed.
  lint=$(lintian --tag-display-limit 0 "$deb" "$dbgsym" 2>&1 | grep -v '^running with root' || true)
  [ -z "$lint" ] || echo "lintian: $lint"
  if grep -q '^E: ' <<<"$lint"; then fail "lintian reports errors"; fi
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

# The box forwards its customers' traffic, from every boot on.
forwarding="./usr/lib/sysctl.d/60-taluvex.conf"
grep -qx "$forwarding" <<<"$listing" || fail "$forwarding is not in the package"
grep -Eqx 'net\.ipv4\.ip_forward *= *1' "$work/deb/$forwarding" ||
  fail "$forwarding does not turn forwarding on"

# A clean box has none of the tools the services run: the package brings them.
depends=$(dpkg-deb -f "$deb" Depends)
for tool in nftables iproute2 dnsmasq network-manager systemd iputils-ping sqlite3 procps; do
  grep -Eq "(^|, )$tool( |,|$)" <<<"$depends" || fail "Depends does not name $tool: $depends"
done
# A program with packed relative relocations does not start with a glibc older than 2.36.
if [ "$packed" = 1 ]; then
  grep -Eq "(^|, )libc6 \(>= 2\.36\)" <<<"$depends" ||
    fail "the programs carry packed relocations and Depends allows a glibc older than 2.36: $depends"
fi
# The web services' HTTP engine is the distribution's, so its security fixes come with apt.
grep -Eq "(^|, )libmicrohttpd12( |,|$)" <<<"$depends" ||
  fail "Depends does not name libmicrohttpd12: $depends"

# Installed on a clean box: an empty root and package database. The maintainer scripts run
# outside a chroot (the scratch root has no shell), told the root through DPKG_ROOT, as
# dpkg runs them for such roots: what they apply to a kernel is the running system's, never
# the one a root is being made on (the sandbox's network namespace here).
mkdir "$work/bin"
export PATH="$work/bin:$PATH"
# The sandbox's namespace starts with this host's forwarding: off, so that a postinst turning
# it on here shows on any host.
echo 0 >/proc/sys/net/ipv4/ip_forward
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
mkdir -p "$root/etc/dnsmasq.d"  # dnsmasq's, which the package depends on
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
# A board's package goes into a root of its own architecture: this machine's dpkg, whose own is
# amd64, takes it as the root's foreign one. Its programs then run under qemu-user.
[ "$arch" = "$(dpkg --print-architecture)" ] || echo "$arch" >"$root/var/lib/dpkg/arch"
if ! dpkg --root="$root" --force-script-chrootless --force-depends -i "$deb" \
    >"$work/dpkg.log" 2>&1; then
  cat "$work/dpkg.log" >&2
  fail "dpkg -i did not install the package"
fi
status=$(dpkg-query --root="$root" -W -f='${Status}' taluvex 2>/dev/null || true)
[ "$status" = "install ok installed" ] || fail "the package is '$status' after dpkg -i"
[ "$(cat /proc/sys/net/ipv4/ip_forward)" = 0 ] ||
  fail "the postinst for another root changed this system's forwarding"

# The units whose loads list the live table cap their memory for the package's platform: a
# server's 10,000 clients, or the reference board's 2,500 on its 512 MB (bench/README.md).
# Their drop-ins come after the unit, so the last value is the one systemd applies.
want_memory=192M
[ "$arch" = armhf ] && want_memory=64M
for unit in taluvex-firewall.service taluvex-session.service taluvex-admin.service; do
  files=("$root/usr/lib/systemd/system/$unit")
  for dropin in "$root/usr/lib/systemd/system/$unit.d/"*.conf; do
    [ ! -e "$dropin" ] || files+=("$dropin")
  done
  cap=$(sed -n 's/^MemoryMax=//p' "${files[@]}" | tail -n 1)
  [ "$cap" = "$want_memory" ] || fail "$unit caps its memory at ${cap:-nothing} on $arch, not $want_memory"
done

# The postinst on a running system (no DPKG_ROOT) applies forwarding only where
# systemd-detect-virt says plainly that this is no chroot: exit status 1 and nothing on
# standard error. It exits 1 too when it cannot tell (in a real chroot install: "Failed to check
# for chroot() environment: Permission denied"), and a chroot must never have the machine that
# builds its image forward. An operator's file of the same name stands for ours here, so that
# systemd-sysctl has something to apply in the sandbox.
postinst_here="$root/var/lib/dpkg/info/taluvex.postinst"
for stand_in in taluvex-lan-repair deb-systemd-helper; do
  printf '#!/bin/sh\nexit 0\n' >"$work/bin/$stand_in"
  chmod +x "$work/bin/$stand_in"
done
mkdir -p /etc/sysctl.d
echo "net.ipv4.ip_forward = 1" >/etc/sysctl.d/60-taluvex.conf
for detect in "1|Failed to check for chroot() environment: Permission denied|0" "0||0" "1||1"; do
  IFS='|' read -r detect_rc detect_err want <<<"$detect"
  printf '#!/bin/sh\n[ -z "%s" ] || echo "%s" >&2\nexit %s\n' "$detect_err" "$detect_err" \
    "$detect_rc" >"$work/bin/systemd-detect-virt"
  chmod +x "$work/bin/systemd-detect-virt"
  echo 0 >/proc/sys/net/ipv4/ip_forward
  "$postinst_here" configure >"$work/postinst-here.log" 2>&1 ||
    fail "the postinst on a running system failed: $(cat "$work/postinst-here.log")"
  [ "$(cat /proc/sys/net/ipv4/ip_forward)" = "$want" ] ||
    fail "systemd-detect-virt --chroot exiting $detect_rc${detect_err:+ ($detect_err)}: forwarding is $(cat /proc/sys/net/ipv4/ip_forward), not $want"
  if [ "$want" = 0 ]; then
    grep -q "applies at the next boot" "$work/postinst-here.log" ||
      fail "the postinst does not say that forwarding is left to the next boot: $(cat "$work/postinst-here.log")"
  fi
done
rm -f /etc/sysctl.d/60-taluvex.conf "$work/bin/systemd-detect-virt" "$work/bin/taluvex-lan-repair" \
  "$work/bin/deb-systemd-helper"
echo 0 >/proc/sys/net/ipv4/ip_forward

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

# The postinst again, on a box run by systemd, with a stand-in systemctl that orders jobs as
# systemd does: while the recovery unit runs, a job of a unit it is ordered before, asked for
# without --no-block, returns only once the recovery has ended (it says so in its log first).
# Nothing is active yet, as at boot; a unit is enabled when the postinst linked it.
recover_unit="$root/usr/lib/systemd/system/taluvex-ota-recover.service"
cat >"$work/bin/systemctl" <<'EOF'
#!/usr/bin/env bash
echo "$*" >>"$STAND_IN_DIR/systemctl.log"
words=()
no_block=0
for word in "$@"; do
  case $word in
    --no-block) no_block=1 ;;
    --*) ;;
    *) words+=("$word") ;;
  esac
done
case ${words[0]} in
  is-enabled)
    compgen -G "$DPKG_ROOT/etc/systemd/system/*.wants/${words[1]}" >/dev/null || exit 1
    echo enabled
    ;;
  is-active)
    echo inactive
    exit 3
    ;;
  start | restart | try-restart | reload-or-restart)
    [ "$no_block" = 0 ] && [ -e "$STAND_IN_DIR/recovery-running" ] || exit 0
    after=" $(sed -n 's/^Before=//p' "$RECOVER_UNIT" | tr '\n' ' ') "
    for unit in "${words[@]:1}"; do
      if [[ "$after" == *" $unit "* ]]; then
        echo "waits for the recovery: $*" >>"$STAND_IN_DIR/systemctl.log"
        while [ -e "$STAND_IN_DIR/recovery-running" ]; do sleep 0.1; done
        break
      fi
    done
    ;;
esac
exit 0
EOF
chmod +x "$work/bin/systemctl"
export STAND_IN_DIR="$work" RECOVER_UNIT="$recover_unit"
mkdir -p /run/systemd/system  # the sandbox's own /run
postinst="$root/var/lib/dpkg/info/taluvex.postinst"
# As dpkg runs it (deb-systemd-helper does nothing otherwise).
export DPKG_ROOT="$root" DPKG_MAINTSCRIPT_PACKAGE=taluvex DPKG_MAINTSCRIPT_NAME=postinst
enabled_units=()
for unit in "${units[@]}"; do
  [[ "$on_demand" == *" $unit "* || "$unit" == taluvex-ota-recover.service ]] ||
    enabled_units+=("$unit")
done

# An upgrade restarts every enabled service, waiting for each as deb-systemd-invoke does.
: >"$work/systemctl.log"
"$postinst" configure "$version" >"$work/postinst.log" 2>&1 ||
  fail "the postinst of an upgrade failed: $(cat "$work/postinst.log")"
restarts=$(grep -E '(^| )restart ' "$work/systemctl.log" || true)
for unit in "${enabled_units[@]}"; do
  grep -Eq "(^| )$unit( |$)" <<<"$restarts" || fail "an upgrade does not restart $unit: $restarts"
done
if grep -q -- --no-block <<<"$restarts"; then fail "an upgrade does not wait for the restarts"; fi
# The firewall's load first, in a job of its own: in one job with it, the session daemon would
# be down for the whole load, and its paying customers' elements could lapse.
grep -Eq '(^| )restart taluvex-firewall\.service$' <<<"$(head -n 1 <<<"$restarts")" ||
  fail "an upgrade does not restart the firewall first, on its own: $restarts"

# The boot's recovery reinstalls the package under its unit's environment while it runs.
: >"$work/systemctl.log"
: >"$work/recovery-running"
mapfile -t recovery_env < <(sed -n 's/^Environment=//p' "$recover_unit")
env "${recovery_env[@]}" "$postinst" configure "$version" >"$work/postinst.log" 2>&1 &
running=$!
while kill -0 "$running" 2>/dev/null && ! grep -q "^waits for the recovery" "$work/systemctl.log"; do
  sleep 0.1
done
if grep -q "^waits for the recovery" "$work/systemctl.log"; then
  fail "run by the recovery, the postinst waits for it: $(grep "^waits" "$work/systemctl.log")"
fi
rm "$work/recovery-running"  # the recovery ends; a postinst held up goes on
wait "$running" || fail "the postinst run by the recovery failed: $(cat "$work/postinst.log")"
running=
for unit in "${enabled_units[@]}"; do
  grep -Eq "\-\-no-block restart $unit$" "$work/systemctl.log" ||
    fail "run by the recovery, the postinst does not queue the restart of $unit"
done

# On the box itself (no DPKG_ROOT) an upgrade repairs the LAN after the restarts, but the
# recovery leaves the repair to the next interface event: the repair restarts the portal and
# the admin, whose jobs would wait for the recovery's end. A recording stand-in shows which
# calls each made; the profile's creation (--create-profile) restarts nothing.
printf '#!/bin/sh\necho "call:$*" >>"$STAND_IN_DIR/lan-repair.log"\n' >"$work/bin/taluvex-lan-repair"
for stand_in in deb-systemd-helper deb-systemd-invoke systemd-detect-virt; do
  printf '#!/bin/sh\nexit 0\n' >"$work/bin/$stand_in"
done
chmod +x "$work/bin/taluvex-lan-repair" "$work/bin/deb-systemd-helper" \
  "$work/bin/deb-systemd-invoke" "$work/bin/systemd-detect-virt"
for run in upgrade recovery; do
  : >"$work/lan-repair.log"
  environment=()
  want=1
  if [ "$run" = recovery ]; then
    environment=("${recovery_env[@]}")
    want=0
  fi
  env -u DPKG_ROOT "${environment[@]}" "$postinst" configure "$version" >"$work/postinst.log" 2>&1 ||
    fail "the postinst of the $run on the box failed: $(cat "$work/postinst.log")"
  repairs=$(grep -cx "call:" "$work/lan-repair.log" || true)
  [ "$repairs" = "$want" ] ||
    fail "run by the $run on the box, the postinst repairs the LAN $repairs time(s), not $want"
done
rm -f "$work/bin/taluvex-lan-repair" "$work/bin/deb-systemd-helper" "$work/bin/deb-systemd-invoke" \
  "$work/bin/systemd-detect-virt"

[ "$failed" -eq 0 ] &&
  echo "package $(basename "$deb"): ${#units[@]} unit(s), $enabled enabled on install," \
    "$(wc -w <<<"$programs") program(s) started from a scratch root"
exit "$failed"
