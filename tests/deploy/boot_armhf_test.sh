#!/usr/bin/env bash
# The armhf package on the reference board's system, emulated: a Debian 12 armhf root booted
# in qemu-system-arm (the virt machine, 512 MB, Debian's armmp-lpae kernel), its WAN on eth0
# and its LAN on eth1, virtio NICs on tap devices in this test's own network namespaces. Two
# boots of one machine, checked as deploy/boot checks the container (box_checks.sh):
#   1. the clean root booted, the package installed on the running system;
#   2. that box rebooted, its LAN link coming up only after the services gave up waiting, and
#      its firewall's start at boot loading the ruleset at the first try.
# After each, besides those checks, a device that pays with a voucher reaches the WAN host, its
# sale is stored (the board has no hardware identity), and the services' memory (PSS) and the
# boot's times are printed for bench/README.md. After the first, that device fetches through an
# upgrade of the package without its voucher paused or a fetch answered by the portal.
#
# The guest is driven through the QEMU guest agent (qemu_guest.py), never its console. The
# root, kernel and initrd are made once by armhf_image.sh and kept; each run boots a
# copy-on-write overlay of the root, thrown away at the end. Skipped (77) without an armhf
# package or without that root.
#   boot_armhf_test.sh PACKAGE_DIR
set -euo pipefail
packages=$1
here=$(dirname "$(readlink -f "$0")")
cache=${TALUVEX_BOOT_CACHE:-/var/cache/taluvex-tests}/armhf
deb=$(compgen -G "$packages/taluvex_*_armhf.deb" | head -n 1 || true)
if [ -z "$deb" ]; then
  echo "no armhf package in $packages: skipped"
  exit 77
fi

if [ "${2:-}" != --inside ]; then
  for tool in qemu-system-arm qemu-img python3 curl dnsmasq setpriv; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/deps test)" >&2; exit 1; }
  done
  [ "$(id -u)" = 0 ] || { echo "FAIL: the test makes network namespaces and tap devices as root" >&2; exit 1; }
  # Making the root costs a cold machine a quarter of an hour of emulation, more than CI's
  # budget leaves beside the builds: it is made by hand once and kept.
  if ! "$here/armhf_image.sh" --check; then
    echo "no armhf root in $cache: skipped (make it once with tests/deploy/armhf_image.sh)"
    exit 77
  fi
  exec unshare --mount --net --propagation private "$0" "$packages" --inside
fi

# ---- Inside a mount and network namespace of the test's own: this is the WAN side. ----
work=$(mktemp -d)
qemu= wan_dhcp= wan_web= flow=
stop_machine() {
  [ -n "$qemu" ] || return 0
  kill -TERM "$qemu" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$qemu" 2>/dev/null || break; sleep 0.2; done
  kill -KILL "$qemu" 2>/dev/null || true
  wait "$qemu" 2>/dev/null || true
  qemu=
}
# What the test started dies with it in any case (setpriv --pdeathsig); ended here first so that
# the work folder is free to go.
clean_up() {
  stop_machine
  kill -KILL $flow $wan_dhcp $wan_web 2>/dev/null || true
  wait 2>/dev/null || true
  umount "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap clean_up EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
mount -t tmpfs tmpfs "$work"
mkdir -p /run/netns
mount -t tmpfs tmpfs /run/netns
ip link set lo up

source "$here/box_checks.sh"
PAYING_IP=10.0.10.51
# The WAN host: an address, DHCP for the box's WAN and a web server. The LAN: two devices, the
# unpaid one of the shared checks and one that pays, each a namespace with a macvlan on the
# LAN's tap.
ip tuntap add dev tap-wan mode tap
ip tuntap add dev tap-lan mode tap
ip addr add "$WAN_HOST/24" dev tap-wan
ip link set tap-wan up
ip link set tap-lan up
mkdir -p "$work/www"
echo "internet" >"$work/www/index.html"
setpriv --pdeathsig KILL python3 -m http.server --directory "$work/www" 8081 >/dev/null 2>&1 &
wan_web=$!
setpriv --pdeathsig KILL dnsmasq --no-daemon --conf-file=/dev/null --port=0 --interface=tap-wan \
  --bind-interfaces --dhcp-range=198.51.100.50,198.51.100.99,255.255.255.0,1h \
  --dhcp-option=option:router,"$WAN_HOST" --dhcp-leasefile="$work/wan.leases" \
  --pid-file="$work/wan-dnsmasq.pid" >"$work/wan-dnsmasq.log" 2>&1 &
wan_dhcp=$!
for device in lan-device:$CLIENT_IP paying-device:$PAYING_IP; do
  ns=${device%%:*}
  ip netns add "$ns"
  ip link add "$ns" link tap-lan type macvlan mode bridge
  ip link set "$ns" netns "$ns"
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "${device#*:}/24" dev "$ns"
  ip -n "$ns" link set "$ns" up
  ip -n "$ns" route add default via "$BOX_IP"
done
on_paying() { ip netns exec paying-device "$@"; }

guest() { python3 "$here/qemu_guest.py" "$@"; }
in_box() { guest exec "$work/qga.sock" "${IN_BOX_SECONDS:-120}" "$@"; }
booted_since=0
# The machine: eth0 the WAN and eth1 the LAN, in the order of their PCI slots.
start_machine() {
  qemu-img create -q -f qcow2 -b "$cache/root.qcow2" -F qcow2 "$work/box.qcow2"
  setpriv --pdeathsig KILL qemu-system-arm -nodefaults -no-user-config -display none \
    -M virt -cpu cortex-a15 -smp 2 -m 512 \
    -kernel "$cache/vmlinuz" -initrd "$cache/initrd.img" \
    -append "root=/dev/vda rw console=ttyAMA0 net.ifnames=0" \
    -serial "file:$work/console.log" \
    -drive "if=none,id=root,file=$work/box.qcow2,format=qcow2" \
    -device virtio-blk-pci,drive=root,addr=0x2 \
    -netdev tap,id=wan,ifname=tap-wan,script=no,downscript=no \
    -device virtio-net-pci,netdev=wan,mac=52:54:00:00:00:10,addr=0x3,romfile= \
    -netdev tap,id=lan,ifname=tap-lan,script=no,downscript=no \
    -device virtio-net-pci,netdev=lan,mac=52:54:00:00:00:11,addr=0x4,romfile= \
    -device virtio-serial-pci,addr=0x5 \
    -chardev "socket,id=agent,path=$work/qga.sock,server=on,wait=off" \
    -device virtserialport,chardev=agent,name=org.qemu.guest_agent.0 \
    -qmp "unix:$work/qmp.sock,server=on,wait=off" >"$work/qemu.log" 2>&1 &
  qemu=$!
  booted_since=$SECONDS
}
boot_id() { IN_BOX_SECONDS=5 in_box cat /proc/sys/kernel/random/boot_id 2>/dev/null; }
# Back once the guest agent of a boot other than $1 answers and systemd has finished starting
# up, or fails the test after ten minutes.
wait_booted() {
  local label=$1 before=${2:-} id= end=$((SECONDS + 600))
  while ((SECONDS < end)); do
    kill -0 "$qemu" 2>/dev/null || { cat "$work/qemu.log" >&2; tail -n 50 "$work/console.log" >&2; echo "FAIL: $label: qemu ended" >&2; exit 1; }
    id=$(boot_id || true)
    [ -n "$id" ] && [ "$id" != "$before" ] && break
    sleep 2
  done
  [ -n "$id" ] && [ "$id" != "$before" ] ||
    { tail -n 80 "$work/console.log" >&2; echo "FAIL: $label: the guest agent never answered" >&2; exit 1; }
  local state
  state=$(IN_BOX_SECONDS=$((end - SECONDS)) in_box systemctl is-system-running --wait 2>/dev/null || true)
  echo "$label: booted in $((SECONDS - booted_since)) s ($state)"
  [ "$(in_box cat /sys/class/net/eth1/address)" = 52:54:00:00:00:11 ] ||
    { echo "FAIL: $label: eth1 is not the LAN's NIC" >&2; exit 1; }
}
lan_link() { guest link "$work/qmp.sock" lan "$1" >/dev/null; }

# A voucher as the operator sells one (sold at its first connect), connected from the paying
# device as its page does; its sale is stored though no admin page was opened on this box,
# which has no hardware identity.
pay_and_get_out() {
  local label=$1 code=$2 answer
  in_box sqlite3 -cmd '.timeout 5000' /var/lib/taluvex/state.db "INSERT INTO vouchers(code, mac, minutes_total,
      validity_minutes, created_at, expires_at, status, source, paid_pesos, paid_coins) VALUES
      ('$code', '', 600, 1440, strftime('%s','now'), strftime('%s','now') + 86400, 'pending',
      'custom', 5, 0)" || fail "$label: the voucher could not be written"
  answer=$(on_paying curl -s -o /dev/null -w '%{http_code}' --max-time 10 \
    -H 'Content-Type: application/json' -d "{\"code\": \"$code\"}" \
    "http://$BOX_IP/api/voucher/connect" || true)
  [ "$answer" = 200 ] || fail "$label: connecting a paid voucher answered $answer"
  if ! within paid_device_out; then
    fail "$label: a device that paid does not reach a WAN web server"
    { in_box nft list set inet taluvex authorized_macs
      in_box nft list map inet taluvex client_marks
      in_box ip neigh show dev eth1
      in_box journalctl -b --no-pager -o short-monotonic -u 'taluvex-*' | grep -v ' GET ' | tail -n 120
    } >"$work/journal-paid-${label// /-}.log" 2>&1 || true
  fi
  sale_stored "$label" "$code"
}
paid_device_out() { [ "$(on_paying curl -s --max-time 3 "http://$WAN_HOST:8081/")" = internet ]; }
# What the paying device's page fetches from the WAN host: 200, or 000 for no answer in time.
paying_fetch() {
  on_paying curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://$WAN_HOST:8081/" || true
}
voucher_field() {
  in_box sqlite3 -cmd '.timeout 5000' /var/lib/taluvex/state.db "SELECT $2 FROM vouchers WHERE code='$1'"
}
billed_beyond() { [ "$(voucher_field "$1" minutes_used)" -gt "$2" ]; }

# An upgrade to a higher version of the package, the paying device fetching all along: the
# board restarts every service, and its slow ruleset load and restarts must cost its voucher no
# pause, and no fetch of it answered by the portal. Billing runs every 60 s and the restarted session daemon bills a pass
# after its start: five minutes for the board's slow start.
upgraded_with_a_paying_device() {
  local label="an upgrade on the board" code=$1 used up="$work/upgrade"
  rm -rf "$up"
  dpkg-deb -R "$deb" "$up"
  sed -i 's/^Version: .*/&+1/' "$up/DEBIAN/control"
  dpkg-deb -b -Zxz "$up" "$work/taluvex-upgrade.deb" >/dev/null
  guest copy "$work/qga.sock" "$work/taluvex-upgrade.deb" /root/taluvex-upgrade.deb ||
    { fail "$label: the package could not be copied into the guest"; return; }
  used=$(voucher_field "$code" minutes_used)
  start_flow paying_fetch
  IN_BOX_SECONDS=900 in_box env DEBIAN_FRONTEND=noninteractive apt-get install -qq -y \
    /root/taluvex-upgrade.deb >"$work/apt-upgrade.log" 2>&1 ||
    { cat "$work/apt-upgrade.log" >&2; fail "$label: apt install failed"; }
  in_box dpkg-query -W -f='${Version}' taluvex | grep -q '+1$' || fail "$label: the version is not the new one"
  WITHIN_SECONDS=300 within billed_beyond "$code" "$used" ||
    fail "$label: the voucher was not billed after it (minutes used $used)"
  stop_flow
  [ "$(voucher_field "$code" status)" = active ] || fail "$label: the voucher is $(voucher_field "$code" status)"
  if in_box journalctl -u taluvex-session --no-pager | grep -q "voucher $code → paused"; then
    fail "$label: the session daemon paused the voucher: $(in_box journalctl -u taluvex-session --no-pager | grep "$code" | tail -n 3)"
  fi
  # A fetch answered by anything but the WAN host (the portal) is a device taken off. Runs of
  # time-outs are said, not failed: under emulation on a busy host, the board's nft runs during
  # the upgrade's restarts have taken longer than the elements' window (a renewal past its 20 s
  # limit was seen), which a real board, and the container's test, do not show.
  awk '$2 != "200" && $2 != "000"' "$work/flow.log" >"$work/flow-answered.log"
  [ ! -s "$work/flow-answered.log" ] ||
    fail "$label: fetches answered by something else than the WAN host: $(head -c 300 "$work/flow-answered.log" | tr '\n' ';')"
  bad_fetches "$work/flow.log" >"$work/flow-bad.log"
  if [ -s "$work/flow-bad.log" ]; then
    echo "$label: $(wc -l <"$work/flow-bad.log") of $(wc -l <"$work/flow.log") fetches timed out: $(head -c 300 "$work/flow-bad.log" | tr '\n' ';')"
    in_box journalctl -b --no-pager -o short-monotonic -u 'taluvex-*' >"$work/journal-upgrade.log" 2>&1 || true
  else
    echo "$label: the paying device stayed online ($(wc -l <"$work/flow.log") fetches)"
  fi
}

# The first start at boot must load the ruleset itself: a failed or timed-out load followed by
# a later one leaves the box without its firewall in between.
check_firewall_start() {
  local label=$1 journal
  journal=$(in_box journalctl -b -u taluvex-firewall --no-pager -o cat || true)
  if grep -qE 'ERROR|Failed|taluvex-ruleset: ' <<<"$journal" ||
    ! grep -q 'rewritten and reloaded' <<<"$journal"; then
    fail "$label: the firewall's first start at boot did not load the ruleset:"$'\n'"$journal"
  fi
}

report_memory() {
  local label=$1
  echo "$label: memory:"
  in_box sh -c 'for unit in "$@"; do
      pid=$(systemctl show -p MainPID --value "$unit")
      [ "$pid" != 0 ] && echo "  $unit PSS $(awk "/^Pss:/ {print \$2}" "/proc/$pid/smaps_rollup") kB" ||
        echo "  $unit not running"
    done
    free -m | awk "/^Mem:/ {print \"  guest used \" \$3 \" of \" \$2 \" MB\"}"' sh \
    "${UNITS[@]:1}" || true
}

checked() {
  local label=$1 code=$2 start=$SECONDS
  check_box "$label"
  pay_and_get_out "$label" "$code"
  echo "$label: checked in $((SECONDS - start)) s"
  report_memory "$label"
}

# 1: the clean root booted, the package installed on the running system.
start_machine
wait_booted clean
start=$SECONDS
guest copy "$work/qga.sock" "$deb" /root/taluvex.deb ||
  { echo "FAIL: the package could not be copied into the guest" >&2; exit 1; }
IN_BOX_SECONDS=900 in_box env DEBIAN_FRONTEND=noninteractive apt-get install -qq -y /root/taluvex.deb \
  >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; echo "FAIL: apt install on the running system failed (the guest has no network:" \
    "what the package needs must be in the root, armhf_image.sh)" >&2; exit 1; }
echo "installed in $((SECONDS - start)) s"
# The virt machine's GPIO chip (a PL061) has eight lines, the coin acceptor's default ones are
# 12 and 11 of the board's header: the daemon gets two free lines of the emulated chip, set as
# an operator sets them (README), and starts again.
in_box sqlite3 -cmd '.timeout 5000' /var/lib/taluvex/state.db "INSERT INTO config(key, value, updated_at) VALUES
    ('pulse_line', '6', strftime('%s','now')), ('slot_power_line', '7', strftime('%s','now'))
    ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at" &&
  in_box systemctl reset-failed taluvex-coin && in_box systemctl restart taluvex-coin ||
  fail "the coin acceptor's lines could not be set"
checked "install on a running system" PAID-ONE
upgraded_with_a_paying_device PAID-ONE

# 2: rebooted with the LAN cable out until the portal has given up on its address.
before=$(boot_id)
lan_link off
in_box systemctl reboot || true
booted_since=$SECONDS
wait_booted rebooted "$before"
check_firewall_start rebooted
within portal_fell_back || fail "rebooted: the portal did not fall back to all addresses"
lan_link on
checked "after a reboot, the LAN link late" PAID-TWO
stop_machine

if [ "$failed" != 0 ]; then
  tail -n 40 "$work/console.log" >&2
  for log in "$work"/apt*.log "$work"/journal-*.log; do
    [ -e "$log" ] && { echo "--- $log"; tail -n 150 "$log"; }
  done >&2
fi
exit "$failed"
