#!/bin/sh
# mmdebstrap's last step for the armhf test root (armhf_image.sh), given the root's directory:
# a box that boots from the virt machine's disk and idles without timers of its own.
set -eu
root=$1
echo "/dev/vda / ext4 rw,errors=remount-ro 0 1" >"$root/etc/fstab"
echo "armhf-box" >"$root/etc/hostname"
printf "127.0.0.1\tlocalhost\n127.0.1.1\tarmhf-box\n" >"$root/etc/hosts"
# Timers that would start apt, a trim or a scrub in the middle of a test.
for timer in apt-daily apt-daily-upgrade e2scrub_all fstrim; do
  ln -sf /dev/null "$root/etc/systemd/system/$timer.timer"
done
# The initrd, built once now that every package that adds to it is in.
rm "$root/usr/sbin/update-initramfs"
chroot "$root" dpkg-divert --local --rename --remove /usr/sbin/update-initramfs
chroot "$root" update-initramfs -c -k all
