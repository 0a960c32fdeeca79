#!/usr/bin/env bash
# Prepares, once per machine, the Debian 12 virtual machine the system test boots
# (tests/vm): a copy of the package install test's root (scripts/install-root.sh, whose
# downloaded packages it reuses) with a kernel, systemd as PID 1, udev, Debian's USB/IP tools
# and what the checks run with, made into a raw ext4 disk image (mkfs.ext4 -d: no loop device)
# beside the image's own kernel and initrd, in /var/cache/velmora/vm-bookworm
# ($VELMORA_VM_DIR). The image is never written by a test (each boot gets a copy-on-write
# overlay). An image that is ready is reused; a changed package list or boot unit makes it
# again from the kept tree, downloading only what is new. Without network the image stays
# unprepared and the test skips, saying so.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${VELMORA_VM_DIR:-/var/cache/velmora/vm-bookworm}
installroot=${VELMORA_INSTALL_ROOT:-/var/cache/velmora/install-root-bookworm}
tree=$dir/tree
# The machine's own: kernel and boot, systemd and udev, Debian's USB/IP server and client
# (usbipd, usbip), python3 for the checks' small clients, openssl for the checks' tunnel, and
# systemd-resolved for checks of name resolution through it.
packages=(
  linux-image-amd64 initramfs-tools kmod systemd systemd-sysv udev
  usbip python3 openssl iproute2 openvpn systemd-resolved
)
boot_unit=$top/tests/vm/velmora-vm-check.service
boot_runner=$top/tests/vm/vm-boot-runner.sh
want=$(printf '%s\n' image "${packages[@]}"; cat "$boot_unit" "$boot_runner")
ready=$dir/ready
if [ -f "$ready" ] && [ "$(cat "$ready")" = "$want" ] && [ -f "$dir/disk.img" ]; then
  exit 0
fi
if [ "$(id -u)" != 0 ]; then
  echo "vm-image: needs root (chroot); the VM system test will skip" >&2
  exit 1
fi
if [ ! -f "$installroot/.velmora-root-ready" ]; then
  echo "vm-image: the install root ($installroot) is not prepared; the VM system test will skip" >&2
  exit 1
fi
command -v mkfs.ext4 >/dev/null || { echo "vm-image: mkfs.ext4 is missing (e2fsprogs)" >&2; exit 1; }
mkdir -p "$dir"
log=$dir/prepare.log
start=$(date +%s)
if [ ! -x "$tree/usr/bin/apt-get" ]; then
  echo "vm-image: copying the install root into $tree (once per machine)"
  rm -rf "$tree.partial"
  cp -a "$installroot" "$tree.partial"
  mv "$tree.partial" "$tree"
fi
cp /etc/resolv.conf "$tree/etc/resolv.conf"
in_tree() {
  timeout 1800 unshare --mount --propagation private sh -c \
    'mount -t proc proc "$0/proc" && mount --rbind /dev "$0/dev" && exec chroot "$0" "$@"' \
    "$tree" env DEBIAN_FRONTEND=noninteractive LC_ALL=C "$@"
}
echo "vm-image: installing the kernel, systemd, udev and usbip into the machine"
# Nothing is started in the chroot (the machine's units start when it boots).
printf '#!/bin/sh\nexit 101\n' >"$tree/usr/sbin/policy-rc.d"
chmod 755 "$tree/usr/sbin/policy-rc.d"
if ! in_tree apt-get update -qq >>"$log" 2>&1 ||
  ! in_tree apt-get install -y -qq --no-install-recommends "${packages[@]}" >>"$log" 2>&1; then
  tail -n 5 "$log" >&2
  echo "vm-image: download or install failed (log: $log); the VM system test will skip" >&2
  exit 1
fi
rm -f "$tree/usr/sbin/policy-rc.d"
# The machine is offline (qemu -net none): nothing in it may reach out.
rm -f "$tree/etc/resolv.conf"
: >"$tree/etc/resolv.conf"

# Boot: the root is the whole virtio disk; the serial console carries the checks' output, so
# no login prompt is started on it.
echo velmora-vm >"$tree/etc/hostname"
printf '/dev/vda / ext4 rw,errors=remount-ro 0 1\n' >"$tree/etc/fstab"
ln -sf /dev/null "$tree/etc/systemd/system/serial-getty@ttyS0.service"
ln -sf /dev/null "$tree/etc/systemd/system/getty@tty1.service"
# No fsck of a root that a fresh overlay of a cleanly made image always is; no apt timers.
ln -sf /dev/null "$tree/etc/systemd/system/systemd-fsck-root.service"
ln -sf /dev/null "$tree/etc/systemd/system/apt-daily.timer"
ln -sf /dev/null "$tree/etc/systemd/system/apt-daily-upgrade.timer"
ln -sf /dev/null "$tree/etc/systemd/system/man-db.timer"
ln -sf /dev/null "$tree/etc/systemd/system/e2scrub_all.timer"
ln -sf /dev/null "$tree/etc/systemd/system/fstrim.timer"
# The checks' entry: runs the test disk's script when one is attached, then powers off.
install -m 0755 "$boot_runner" "$tree/usr/local/sbin/velmora-vm-boot-runner"
install -m 0644 "$boot_unit" "$tree/etc/systemd/system/velmora-vm-check.service"
ln -sf /etc/systemd/system/velmora-vm-check.service \
  "$tree/etc/systemd/system/multi-user.target.wants/velmora-vm-check.service"

kernel=$(ls "$tree"/boot/vmlinuz-* | sort -V | tail -n1)
initrd=$(ls "$tree"/boot/initrd.img-* | sort -V | tail -n1)
cp "$kernel" "$dir/vmlinuz.partial"
cp "$initrd" "$dir/initrd.img.partial"
echo "vm-image: making the disk image"
rm -f "$dir/disk.img.partial"
size_mb=$(($(du -sm "$tree" | cut -f1) + 1536))
truncate -s "${size_mb}M" "$dir/disk.img.partial"
if ! mkfs.ext4 -q -F -L velmora-vm -E root_owner=0:0 -d "$tree" "$dir/disk.img.partial" >>"$log" 2>&1; then
  tail -n 5 "$log" >&2
  echo "vm-image: mkfs.ext4 -d failed (log: $log); the VM system test will skip" >&2
  exit 1
fi
chmod 0444 "$dir/disk.img.partial"
mv "$dir/vmlinuz.partial" "$dir/vmlinuz"
mv "$dir/initrd.img.partial" "$dir/initrd.img"
mv -f "$dir/disk.img.partial" "$dir/disk.img"
printf '%s\n' "$want" >"$ready"
echo "vm-image: $dir is ready ($(du -sh "$dir/disk.img" | cut -f1) image, $(($(date +%s) - start)) s)"
