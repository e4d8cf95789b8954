#!/usr/bin/env bash
# The live-state read on the emulated reference board: the armhf root of the boot test
# (tests/deploy/armhf_image.sh) booted in qemu-system-arm (the virt machine, 512 MB, two
# cores), a table of n clients loaded as live_state_bench places them (each MAC authorized
# with its time-out, each address's mark and tether counters), then one `nft -j list table`
# timed, with its cgroup's memory peak. The guest is driven through its agent, as in
# deploy/boot_armhf. As root.
#   live_state_board.sh [CLIENTS...]     (default: 2500 10000)
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
guest_tool="$here/../tests/deploy/qemu_guest.py"
cache=${TALUVEX_BOOT_CACHE:-/var/cache/taluvex-tests}/armhf
"$here/../tests/deploy/armhf_image.sh" --check ||
  { echo "no armhf root in $cache (make it once with tests/deploy/armhf_image.sh)" >&2; exit 1; }
counts=("$@")
[ $# -gt 0 ] || counts=(2500 10000)
work=$(mktemp -d)
qemu=
trap '[ -z "$qemu" ] || kill "$qemu" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
guest() { python3 "$guest_tool" "$@"; }

# The clients spread as bench/client_spread.hpp spreads them.
for n in "${counts[@]}"; do
  python3 - "$n" >"$work/clients-$n.nft" <<'PY'
import sys
n = int(sys.argv[1])
ip = lambda i: f"10.{i // 21 // 250}.{10 + i % 21}.{2 + i // 21 % 250}"
iface = lambda i: "eth1" if i % 21 == 0 else f"eth0.{10 + i % 21}"
mac = lambda i: f"02:00:00:{i >> 16:02x}:{(i >> 8) & 255:02x}:{i & 255:02x}"
print("flush ruleset\ntable inet taluvex {\n"
      "  set authorized_macs { type ether_addr; flags timeout; }\n"
      "  map client_marks { typeof iifname . ip saddr : meta mark; }\n"
      "  set tether_own { typeof iifname . ip saddr; counter; }\n"
      "  set tether_hop { typeof iifname . ip saddr; counter; }\n}")
for at in range(0, n, 500):
    part = range(at, min(n, at + 500))
    print("add element inet taluvex authorized_macs { %s }" % ", ".join(f"{mac(i)} timeout 3600s" for i in part))
    print("add element inet taluvex client_marks { %s }" % ", ".join(f'"{iface(i)}" . {ip(i)} : {i + 1}' for i in part))
    for s in ("tether_own", "tether_hop"):
        print("add element inet taluvex %s { %s }" % (s, ", ".join(f'"{iface(i)}" . {ip(i)}' for i in part)))
PY
done
cat >"$work/measure.sh" <<'SH'
n=$1
nft -f /root/clients-$n.nft || exit 1
mkdir -p /sys/fs/cgroup/listing-$n
echo $$ >/sys/fs/cgroup/listing-$n/cgroup.procs
start=$(date +%s.%N)
nft -j list table inet taluvex >/dev/null || exit 1
end=$(date +%s.%N)
echo "$n clients: the listing $(echo "$start $end" | awk '{printf "%.1f", $2 - $1}') s, memory peak $(($(cat /sys/fs/cgroup/listing-$n/memory.peak) / 1048576)) MiB"
SH

qemu-img create -q -f qcow2 -b "$cache/root.qcow2" -F qcow2 "$work/box.qcow2"
qemu-system-arm -nodefaults -no-user-config -display none -M virt -cpu cortex-a15 -smp 2 -m 512 \
  -kernel "$cache/vmlinuz" -initrd "$cache/initrd.img" \
  -append "root=/dev/vda rw console=ttyAMA0" -serial "file:$work/console.log" \
  -drive "if=none,id=root,file=$work/box.qcow2,format=qcow2" \
  -device virtio-blk-pci,drive=root -device virtio-serial-pci \
  -chardev "socket,id=agent,path=$work/qga.sock,server=on,wait=off" \
  -device virtserialport,chardev=agent,name=org.qemu.guest_agent.0 >"$work/qemu.log" 2>&1 &
qemu=$!
end=$((SECONDS + 900))
until guest exec "$work/qga.sock" 5 true 2>/dev/null; do
  kill -0 "$qemu" 2>/dev/null || { tail -30 "$work/console.log" >&2; echo "qemu ended" >&2; exit 1; }
  ((SECONDS < end)) || { tail -30 "$work/console.log" >&2; echo "the guest agent never answered" >&2; exit 1; }
  sleep 3
done
guest copy "$work/qga.sock" "$work/measure.sh" /root/measure.sh
for n in "${counts[@]}"; do
  guest copy "$work/qga.sock" "$work/clients-$n.nft" "/root/clients-$n.nft"
  guest exec "$work/qga.sock" 900 sh /root/measure.sh "$n"
done
