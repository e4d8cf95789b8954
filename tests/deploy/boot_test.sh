#!/usr/bin/env bash
# The box as an operator gets it: the package installed with apt on a clean Debian 12 root and
# booted under systemd (systemd-nspawn), its LAN on eth1 and its WAN on eth0, veths into this
# test's own network namespace. Three boots:
#   1. a clean root booted, the package installed on the running system (later purged and
#      installed again);
#   2. that box rebooted, its LAN link coming up only after the services gave up waiting;
#   3. another clean root with the package installed in a chroot, as an image is made, booted.
# After each: every service active, the table inet taluvex loaded, eth1 holding the LAN
# address with the portal and the admin listening there and answering a LAN device; from the
# WAN side the portal, admin and router API ports closed; an unpaid LAN device reaching no WAN
# host; and forwarding on. On the running system, a device that paid then goes through an
# upgrade to a higher version of the same package, a LAN repair and a switch of the system page
# that reloads the ruleset: its traffic to a WAN web server never meets the portal, and its
# voucher is never paused and goes on being billed; each stop of the session daemon holds it
# online for the next start, and a stop that outlasts its element does not pause it either. A
# purge and a new install leave the box giving leases.
#
# The clean root is made once with debootstrap from the Debian mirror this machine's apt uses
# and kept under $TALUVEX_BOOT_CACHE (/var/cache/taluvex-tests); the packages the box depends
# on are fetched into its apt cache there, so that the installs in the container need no
# network. Each boot runs on an overlay of it, thrown away at the end. Skipped (77), saying why,
# only where this machine cannot boot a container at all or there is no package to install.
#   boot_test.sh PACKAGE_DIR
set -euo pipefail
packages=$1
cache=${TALUVEX_BOOT_CACHE:-/var/cache/taluvex-tests}
root="$cache/bookworm"
deb=$(compgen -G "$packages/taluvex_*.deb" | head -n 1 || true)
if [ -z "$deb" ]; then
  echo "no package in $packages (deploy/package_release made none): skipped"
  exit 77
fi

if [ "${2:-}" != --inside ]; then
  for tool in systemd-nspawn debootstrap nsenter curl dnsmasq busybox; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/deps test)" >&2; exit 1; }
  done
  [ "$(id -u)" = 0 ] || { echo "not root: a container cannot be booted here: skipped"; exit 77; }
  mkdir -p "$cache"
  # One maker of the root at a time; a root left half-made is made again.
  exec 9>"$cache/lock"
  flock 9
  if [ ! -e "$root/.complete" ]; then
    mirror=$(awk '/^URIs:/ {print $2; exit} /^deb / {print $2; exit}' \
      /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null || true)
    [ -n "$mirror" ] || { echo "FAIL: no Debian mirror in this machine's apt sources" >&2; exit 1; }
    rm -rf "$root" "$root.new"
    echo "making the clean Debian 12 root from $mirror (once)"
    debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$root.new" \
      "$mirror" >"$cache/debootstrap.log" 2>&1 ||
      { tail -20 "$cache/debootstrap.log" >&2; echo "FAIL: debootstrap" >&2; exit 1; }
    systemd-nspawn -q --register=no --keep-unit -D "$root.new" apt-get update -qq ||
      { echo "FAIL: apt-get update in the root" >&2; exit 1; }
    touch "$root.new/.complete"
    mv "$root.new" "$root"
  fi
  # What the package depends on, fetched into the root's apt cache (only what is missing).
  systemd-nspawn -q --register=no --keep-unit -D "$root" --bind-ro="$packages:/packages" \
    apt-get install -qq --download-only -y "/packages/$(basename "$deb")" >"$cache/download.log" 2>&1 ||
    { cat "$cache/download.log" >&2; echo "FAIL: the dependencies could not be fetched" >&2; exit 1; }
  flock -u 9
  exec unshare --mount --net --propagation private "$0" "$packages" --inside
fi

# ---- Inside a mount and network namespace of the test's own: this is the WAN side. ----
work=$(mktemp -d)
nspawn= wan_dhcp= wan_web= wan_web80= flow=
machine_pid() {
  # The container's init: the systemd whose parent is systemd-nspawn.
  [ -n "$nspawn" ] && pgrep -x -P "$nspawn" systemd | head -n 1
}
stop_machine() {
  [ -n "$nspawn" ] || return 0
  kill -TERM "$nspawn" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.2; done
  local pid
  pid=$(machine_pid || true)
  [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true
  kill -KILL "$nspawn" 2>/dev/null || true
  wait "$nspawn" 2>/dev/null || true
  nspawn=
}
clean_up() {
  stop_machine
  for pid in $flow $wan_dhcp $wan_web $wan_web80; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  umount -R "$work/merged" 2>/dev/null || true
  umount "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap clean_up EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
mount -t tmpfs tmpfs "$work"
mkdir -p /run/netns "$work/netns"
mount -t tmpfs tmpfs /run/netns
ip link set lo up

source "$(dirname "$(readlink -f "$0")")/box_checks.sh"
# The WAN host: an address, DHCP for the box's WAN and a web server; the LAN device: a
# namespace of its own behind eth1.
ip netns add lan-device
ip -n lan-device link set lo up
mkdir -p "$work/www"
echo "internet" >"$work/www/index.html"
python3 -m http.server --directory "$work/www" 8081 >/dev/null 2>&1 &
wan_web=$!
python3 -m http.server --directory "$work/www" 80 >/dev/null 2>&1 &
wan_web80=$!

fresh_root() {
  umount -R "$work/merged" 2>/dev/null || true
  rm -rf "$work/upper" "$work/ovl" "$work/merged"
  mkdir -p "$work/upper" "$work/ovl" "$work/merged"
  mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/ovl" \
    "$work/merged"
  cp "$deb" "$work/merged/root/"
}

# Boots the root; back once the veths are wired and systemd has finished starting up. With
# "late-lan" the LAN's link comes up only once the portal has given up waiting for its address
# and listens on all addresses, as on a box whose LAN cable is plugged in after it booted.
boot() {
  local label=$1 lan=${2:-}
  systemd-nspawn -q -D "$work/merged" -b --register=no --keep-unit --console=passive \
    --network-veth-extra=vlan-lan:eth1 --network-veth-extra=vlan-wan:eth0 \
    >"$work/console-$label.log" 2>&1 &
  nspawn=$!
  # A container that does not boot fails the test, the clean root's too: a broken cached root
  # or a fault of nspawn must not read as skipped. A busy machine gets five minutes for init
  # and the veths.
  local pid= waited=$SECONDS
  while ((SECONDS - waited < 300)); do
    pid=$(machine_pid || true)
    [ -n "$pid" ] && ip link show vlan-wan >/dev/null 2>&1 && ip link show vlan-lan >/dev/null 2>&1 && break
    pid=
    if ! kill -0 "$nspawn" 2>/dev/null; then
      nspawn=
      cat "$work/console-$label.log" >&2
      [ "$label" != clean ] || echo "the clean root $root did not boot (the next run makes it again once it is removed)" >&2
      echo "FAIL: $label: the container ended before its init showed" >&2
      exit 1
    fi
    sleep 0.2
  done
  [ -n "$pid" ] || { cat "$work/console-$label.log" >&2; echo "FAIL: $label: no init and veths after $((SECONDS - waited)) s" >&2; exit 1; }
  ip addr add "$WAN_HOST/24" dev vlan-wan
  ip link set vlan-wan up
  if [ -n "$wan_dhcp" ]; then
    kill -KILL "$wan_dhcp" 2>/dev/null || true
    wait "$wan_dhcp" 2>/dev/null || true
  fi
  dnsmasq --no-daemon --conf-file=/dev/null --port=0 --interface=vlan-wan --bind-interfaces \
    --dhcp-range=198.51.100.50,198.51.100.99,255.255.255.0,1h \
    --dhcp-option=option:router,"$WAN_HOST" --dhcp-leasefile="$work/wan.leases" \
    --pid-file="$work/wan-dnsmasq.pid" >"$work/wan-dnsmasq.log" 2>&1 &
  wan_dhcp=$!
  ip link set vlan-lan netns lan-device
  ip -n lan-device addr add "$CLIENT_IP/24" dev vlan-lan
  [ "$lan" = late-lan ] || lan_link_up
  state=$(timeout 180 nsenter -t "$pid" -a systemctl is-system-running --wait 2>/dev/null || true)
  echo "$label: booted ($state)"
  if [ "$lan" = late-lan ]; then
    within portal_fell_back || fail "$label: the portal did not fall back to all addresses"
    lan_link_up
  fi
}
lan_link_up() {
  ip -n lan-device link set vlan-lan up
  ip -n lan-device route add default via "$BOX_IP"
}
in_box() { nsenter -t "$(machine_pid)" -a "$@"; }

# ---- A paying device through every reload of the ruleset on the running box. ----
PAID_CODE=PAYRELOAD
OWNER_PASSWORD=reload-owner-pass
voucher_field() {
  in_box sqlite3 /var/lib/taluvex/state.db "SELECT $1 FROM vouchers WHERE code='$PAID_CODE'"
}
# What its page fetches from the WAN host's port 80 (where an unpaid device meets the portal:
# 302). 000 is a fetch that timed out, which a loaded machine gives now and then.
fetched() { on_lan curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://$WAN_HOST/" || true; }
gets_out() { [ "$(fetched)" = 200 ]; }
billed_beyond() { [ "$(voucher_field minutes_used)" -gt "$1" ]; }
# The voucher billed on by a pass after what ran (within BILLED_WITHIN seconds, 90 unless
# given; used: its minutes before), active, and never paused.
billed_on() {
  local label=$1 used=$2
  WITHIN_SECONDS=${BILLED_WITHIN:-90} within billed_beyond "$used" ||
    fail "$label: the voucher was not billed after it (minutes used $used)"
  [ "$(voucher_field status)" = active ] || fail "$label: the voucher is $(voucher_field status)"
  if grep -q "voucher $PAID_CODE → paused" <<<"$(in_box journalctl -u taluvex-session --no-pager)"; then
    fail "$label: the session daemon paused the voucher: $(in_box journalctl -u taluvex-session --no-pager | grep "$PAID_CODE" | tail -n 3)"
  fi
}
# Through what the caller runs: no fetch answered by anything but the WAN host, and the voucher
# billed on.
through() {
  local label=$1 failed_before=$failed
  shift
  start_flow fetched
  "$@" || fail "$label: it did not run"
  billed_on "$label" "$(voucher_field minutes_used)"
  stop_flow
  bad_fetches "$work/flow.log" >"$work/flow-bad.log"
  [ ! -s "$work/flow-bad.log" ] ||
    fail "$label: the paying device's fetches were not all the WAN host's: $(head -c 600 "$work/flow-bad.log" | tr '\n' ';')"
  [ "$failed" != "$failed_before" ] ||
    echo "$label: the paying device stayed online ($(wc -l <"$work/flow.log") fetches)"
}
# The session daemon down until the paying device's element lapsed (a stop longer than the two
# minutes its stop holds the devices for, or a restart that waits for something slow), the
# device fetching all along: once started again, the daemon puts it back online instead of
# pausing it, and bills it on.
# Read whole before grep looks: under pipefail, grep -q leaving at the match ends nft with
# SIGPIPE, and the failed pipeline read as a lapse while the element was there. A listing that
# fails, or a voucher whose MAC cannot be read, tells nothing: not lapsed.
element_lapsed() {
  local listing mac
  listing=$(in_box nft list set inet taluvex authorized_macs) || return 1
  mac=$(voucher_field mac) && [ -n "$mac" ] || return 1
  ! grep -qi -- "$mac" <<<"$listing"
}
# The time-out nft lists for the paying device's element ("2m", "20s"); nothing when it is not
# listed, failure when the set or the voucher's MAC cannot be read.
element_timeout() {
  local listing mac
  listing=$(in_box nft list set inet taluvex authorized_macs) || return 1
  mac=$(voucher_field mac) && [ -n "$mac" ] || return 1
  grep -ioE -- "$mac timeout [0-9dhms]+" <<<"$listing" | awk '{print $3}' || true
}
renewed_by_the_daemon() {
  local timeout
  timeout=$(element_timeout) && [ -n "$timeout" ] && [ "$timeout" != 2m ]
}
# Each stop of the session daemon (systemd signalling the unit) holds the paying device online
# for two minutes: the element's time-out, read once the stop has ended, is the hold's, not the
# window of the renewals that came before. The hold's nft, started on the stop's signal, was
# cut off by systemd's signals now and then (about one stop in twenty): several stops.
stops_hold_the_device() {
  local stop timeout failed_before=$failed
  for stop in $(seq 8); do
    within renewed_by_the_daemon ||
      { fail "stop $stop of the session daemon: its renewal of the device never came first (time-out '$(element_timeout || true)')"; return; }
    in_box systemctl stop taluvex-session
    timeout=$(element_timeout || true)
    # Eight starts come faster than systemd lets a unit start (five in ten seconds): its count
    # is cleared, as it is not what this looks at.
    in_box systemctl reset-failed taluvex-session
    in_box systemctl start taluvex-session
    [ "$timeout" = 2m ] ||
      fail "stop $stop of the session daemon: the paying device's element has time-out '$timeout', not the stop's hold of 2m: $(in_box journalctl -u taluvex-session --no-pager -n 8 | tr '\n' ';')"
  done
  [ "$failed" != "$failed_before" ] ||
    echo "stops of the session daemon: the paying device held online for 2m after each of $stop"
}
session_down_past_its_window() {
  local label="the session daemon down past its elements' window" used lapsed=0
  used=$(voucher_field minutes_used)
  start_flow fetched
  in_box systemctl stop taluvex-session
  WITHIN_SECONDS=240 within element_lapsed && lapsed=1
  in_box systemctl start taluvex-session
  [ "$lapsed" = 1 ] || fail "$label: the device's element did not lapse"
  within gets_out || fail "$label: the paying device is not back online"
  billed_on "$label" "$used"
  stop_flow
}
# Purged, then installed again: the dnsmasq drop-in the purge took is rendered with the LAN's
# pool, and a device new to the box gets a lease.
new_device_gets_a_lease() {
  local rc=0
  ip -n lan-device link add dhcp0 link vlan-lan type macvlan mode bridge
  ip -n lan-device link set dhcp0 address 02:00:00:00:77:01
  ip -n lan-device link set dhcp0 up
  on_lan busybox udhcpc -i dhcp0 -f -q -n -t 5 -T 2 -s /bin/true >"$work/udhcpc.log" 2>&1 || rc=$?
  ip -n lan-device link del dhcp0
  return "$rc"
}
purged_and_installed_again() {
  in_box apt-get purge -qq -y taluvex >"$work/apt-purge.log" 2>&1 ||
    { cat "$work/apt-purge.log" >&2; fail "apt purge failed"; return; }
  in_box apt-get install -qq -y "/root/$(basename "$deb")" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt install after a purge failed"; return; }
  in_box grep -q '^dhcp-range=' /etc/dnsmasq.d/taluvex.conf ||
    fail "after a purge and an install the dnsmasq drop-in holds no pool: '$(in_box head -c 300 /etc/dnsmasq.d/taluvex.conf)'"
  within new_device_gets_a_lease ||
    fail "after a purge and an install a new device gets no lease: $(tail -n 5 "$work/udhcpc.log")"
  check_box "purged, then installed again"
}
upgrade() {
  local up="$work/upgrade"
  rm -rf "$up"
  dpkg-deb -R "$deb" "$up"
  sed -i 's/^Version: .*/&+1/' "$up/DEBIAN/control"
  dpkg-deb -b -Zxz "$up" "$work/merged/root/taluvex-upgrade.deb" >/dev/null
  in_box apt-get install -qq -y /root/taluvex-upgrade.deb >"$work/apt-upgrade.log" 2>&1 ||
    { cat "$work/apt-upgrade.log" >&2; return 1; }
  in_box dpkg-query -W -f='${Version}' taluvex | grep -q '+1$'
}
lan_repair() { in_box taluvex-lan-repair --force; }
# The system page's switch of the segments' admin access, as the owner signed in on the LAN.
admin_login() {
  [ "$(on_lan curl -s -o /dev/null -w '%{http_code}' --max-time 5 -c "$work/admin.jar" \
    --data-urlencode "password=$OWNER_PASSWORD" "http://$BOX_IP:8080/login")" = 303 ]
}
switch_of_system_page() {
  local jar="$work/admin.jar"
  within admin_login || { echo "the owner could not sign in to the admin" >&2; return 1; }
  on_lan curl -s -o /dev/null -D "$work/switch.head" -b "$jar" -d enabled=1 \
    "http://$BOX_IP:8080/system/sub-vendo-admin"
  grep -qi '^location: .*flash=' "$work/switch.head" || { cat "$work/switch.head" >&2; return 1; }
  in_box sqlite3 /var/lib/taluvex/state.db \
    "SELECT value FROM config WHERE key='sub_vendo_admin_access'" | grep -qix 'true\|1'
}
paying_device() {
  local now hash
  now=$(date +%s)
  hash=$(python3 -c 'import base64, hashlib, os, sys; s = os.urandom(16); print("scrypt$"
    + base64.b64encode(s).decode() + "$" + base64.b64encode(hashlib.scrypt(sys.argv[1].encode(),
    salt=s, n=16384, r=8, p=1, dklen=32)).decode())' "$OWNER_PASSWORD")
  # The test's writes wait for the box's own (the services write the same database) rather than
  # failing at once on a busy database.
  in_box sqlite3 -cmd '.timeout 5000' /var/lib/taluvex/state.db "
    INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, created_at, expires_at,
      status, source, paid_pesos, paid_coins)
      VALUES ('$PAID_CODE', '', 600, 1440, $now, $((now + 86400)), 'pending', 'custom', 5, 0);
    INSERT INTO config(key, value, updated_at) VALUES ('owner_password_hash', '$hash', $now),
      ('wizard_completed', '1', $now) ON CONFLICT(key) DO UPDATE SET value = excluded.value"
  on_lan curl -s --max-time 5 -H 'Content-Type: application/json' -d "{\"code\": \"$PAID_CODE\"}" \
    "http://$BOX_IP/api/voucher/connect" >"$work/connect.json" || true
  within gets_out || { fail "a paying device does not get out: $(cat "$work/connect.json")"; return; }
  [ "$(voucher_field status)" = active ] || fail "the paid voucher is $(voucher_field status)"
  sale_stored "a custom voucher's first connect" "$PAID_CODE"
  # Billing runs every 60 s and the upgrade restarts the session daemon, which bills again only
  # a pass after its start: more than the general bound.
  BILLED_WITHIN=150 through "an upgrade on the running box" upgrade
  through "a LAN repair" lan_repair
  through "a switch of the system page" switch_of_system_page
  stops_hold_the_device
  session_down_past_its_window
  # The device is an unpaid one again, and the admin bound as before, for the checks after the
  # reboot.
  in_box sqlite3 -cmd '.timeout 5000' /var/lib/taluvex/state.db "UPDATE vouchers SET status='revoked' WHERE code='$PAID_CODE';
    UPDATE config SET value='False' WHERE key='sub_vendo_admin_access'"
  # A voucher revoked in the database, not by the admin, leaves its device's element to lapse at
  # the end of the window its last renewal gave it: the checks of an unpaid device wait for that.
  WITHIN_SECONDS=120 within element_lapsed || fail "the revoked voucher's element did not lapse"
}

# 1 and 2: installed on the running system, then rebooted.
fresh_root
boot clean
in_box apt-get install -qq -y "/root/$(basename "$deb")" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; echo "FAIL: apt install on the running system failed" >&2; exit 1; }
check_box "install on a running system"
paying_device
purged_and_installed_again
in_box systemctl reboot || true
for _ in $(seq 150); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.2; done
stop_machine
boot rebooted late-lan
check_box "after a reboot, the LAN link late"
stop_machine

# 3: installed in a chroot, as a box's image is made, then its first boot.
fresh_root
mount -t proc proc "$work/merged/proc"
chroot "$work/merged" apt-get install -qq -y "/root/$(basename "$deb")" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; echo "FAIL: apt install in a chroot failed" >&2; exit 1; }
umount "$work/merged/proc"
boot image
check_box "first boot of an image"
stop_machine

if [ "$failed" != 0 ]; then
  for log in "$work"/console-*.log "$work"/journal-*.log "$work"/ruleset-*.log; do
    [ -e "$log" ] && { echo "--- $log"; tail -n 150 "$log"; }
  done >&2
fi
exit "$failed"
