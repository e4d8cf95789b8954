#!/usr/bin/env bash
# The Debian 12 armhf root the emulated boot test (deploy/boot_armhf) boots in qemu-system-arm:
# made once with mmdebstrap from the mirrors this machine's apt uses, unpacked natively and
# only the maintainer scripts run under qemu-user, then kept under $TALUVEX_BOOT_CACHE
# (/var/cache/taluvex-tests/armhf) as a disk image, a kernel and an initrd. It holds
# everything the package depends on and recommends, so that installing the package in the
# guest needs no network. A root made from another package list is made again.
#   armhf_image.sh            make the image unless it is there
#   armhf_image.sh --check    exit 0 when it is there, 1 when it is not
set -euo pipefail
cache=${TALUVEX_BOOT_CACHE:-/var/cache/taluvex-tests}/armhf

# The box's host tools and libraries (the package's Depends and Recommends on armhf), the
# kernel the virt machine boots, and the guest agent the test drives the guest through.
PACKAGES=(
  systemd systemd-sysv dbus udev kmod initramfs-tools linux-image-armmp-lpae qemu-guest-agent
  nftables iproute2 dnsmasq network-manager iputils-ping sqlite3 procps init-system-helpers
  ppp pppoe
  libsqlite3-0 libspdlog1.10 libfmt9 libmicrohttpd12 libssl3 libgpiod2 libmnl0
  libcpp-httplib0.11 libstdc++6 libgcc-s1
)
stamp="${PACKAGES[*]}"

complete() { [ -e "$cache/complete" ] && [ "$(cat "$cache/complete")" = "$stamp" ]; }
if [ "${1:-}" = --check ]; then
  complete
  exit
fi

for tool in mmdebstrap mkfs.ext4 qemu-img; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/deps test)" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "FAIL: the armhf root is made as root" >&2; exit 1; }

# The maintainer scripts are ARM programs: the kernel runs them through qemu-user once
# qemu-user-static's handler is registered, which a machine without systemd-binfmt never does.
register_qemu_arm() {
  local binfmt=/proc/sys/fs/binfmt_misc
  [ -e "$binfmt/qemu-arm" ] && return 0
  [ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
  [ -e "$binfmt/qemu-arm" ] || cat /usr/lib/binfmt.d/qemu-arm.conf >"$binfmt/register"
}

mkdir -p "$cache"
# One maker at a time; a root left half-made is made again.
exec 9>"$cache/lock"
flock 9
complete && exit 0
register_qemu_arm || { echo "FAIL: qemu-user's ARM handler could not be registered" >&2; exit 1; }
sources=$(apt-get indextargets --format '$(SITE) $(RELEASE) $(COMPONENT)' 'Identifier: Packages' |
  awk '$2 ~ /^bookworm/ && !seen[$0]++ {print "deb " $0}')
[ -n "$sources" ] || { echo "FAIL: no Debian 12 mirror in this machine's apt sources" >&2; exit 1; }

rm -rf "$cache/complete" "$cache/root" "$cache/new"
mkdir -p "$cache/new"
echo "making the Debian 12 armhf root (once)"
start=$SECONDS
# The initrd needs only what finds the root on the virt machine's virtio disk; listing it keeps
# the one initrd build under emulation short. Before the kernel is installed, so it is built
# once. Documentation and translations are left out. In a mount namespace of its own, so that
# a make cut short leaves no mounts behind.
unshare --mount --propagation private mmdebstrap --mode=root --arch=armhf --variant=apt --include="$(IFS=,; echo "${PACKAGES[*]}")" \
  --aptopt='APT::Install-Recommends "false"' \
  --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/doc/*' \
  --dpkgopt='path-include=/usr/share/doc/*/copyright' --dpkgopt='path-exclude=/usr/share/locale/*' \
  --essential-hook='mkdir -p "$1/etc/initramfs-tools/conf.d"' \
  --essential-hook='printf "MODULES=list\nCOMPRESS=gzip\n" >"$1/etc/initramfs-tools/conf.d/virt"' \
  --essential-hook='printf "virtio_pci\nvirtio_blk\next4\n" >>"$1/etc/initramfs-tools/modules"' \
  --customize-hook="$(dirname "$(readlink -f "$0")")/armhf_image_setup.sh \"\$1\"" \
  bookworm "$cache/root" - <<<"$sources" >"$cache/mmdebstrap.log" 2>&1 ||
  { tail -30 "$cache/mmdebstrap.log" >&2; echo "FAIL: mmdebstrap (log: $cache/mmdebstrap.log)" >&2; exit 1; }
cp -L "$cache/root/vmlinuz" "$cache/new/vmlinuz"
cp -L "$cache/root/initrd.img" "$cache/new/initrd.img"
rm -f "$cache/root/vmlinuz" "$cache/root/vmlinuz.old" "$cache/root/initrd.img" "$cache/root/initrd.img.old"
mkfs.ext4 -q -L root -d "$cache/root" "$cache/new/root.img" 2G >/dev/null
qemu-img convert -O qcow2 "$cache/new/root.img" "$cache/new/root.qcow2"
rm -f "$cache/new/root.img"
rm -rf "$cache/root"
for file in vmlinuz initrd.img root.qcow2; do mv "$cache/new/$file" "$cache/$file"; done
rmdir "$cache/new"
echo "$stamp" >"$cache/complete"
echo "the armhf root is made ($((SECONDS - start)) s)"
