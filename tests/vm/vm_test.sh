#!/usr/bin/env bash
# The package on a real Debian 12 machine: boots the VM that scripts/vm-image.sh prepares (its
# own kernel and initrd, systemd as PID 1, QEMU's emulated xHCI with a full-speed keyboard and a
# high-speed stick) with a copy-on-write overlay (the cached image never changes) and a small
# test disk holding the package built from the tree, a newer build of it, the checks
# (vm_checks.py, run as root in the VM; vm_client.py, the technician's client process) and the
# certificates of the checks' OpenVPN server. The checks write one line each on the serial
# console (VMCHECK PASS|FAIL <name> <detail>, VMMEASURE <name> <value>); this script prints them
# and fails on any FAIL, a missing check or a machine that does not finish in time.
# Usage: vm_test.sh SRC WORK. Exit 77: skipped (the reason on stdout).
set -euo pipefail
src=$1
work=$2
vmdir=${VELMORA_VM_DIR:-/var/cache/velmora/vm-bookworm}
skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root (the package build's copy, the VM's files in $vmdir)"
[ -f "$vmdir/ready" ] && [ -f "$vmdir/disk.img" ] ||
  skip "no prepared VM image at $vmdir; scripts/vm-image.sh makes it (needs the install root and the network once)"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 missing (scripts/deps.sh)"
command -v dpkg-buildpackage >/dev/null && command -v dh >/dev/null || skip "dpkg-dev or debhelper missing (scripts/deps.sh)"
command -v mkfs.ext4 >/dev/null || skip "mkfs.ext4 missing (e2fsprogs)"

mkdir -p "$work"
start=$(date +%s)
# VELMORA_VM_DEB names a package built already (a rerun of the checks alone).
deb=${VELMORA_VM_DEB:-$("$src/tests/packaging/build_deb.sh" "$src" "$work" | tail -n1)}
echo "package: $deb, built in $(($(date +%s) - start)) s"

run=$(mktemp -d /tmp/velmora-vm.XXXXXX)
qemu_pid=
cleanup() {
  if [ -n "$qemu_pid" ]; then kill "$qemu_pid" 2>/dev/null || true; fi
  rm -rf "$run"
}
trap cleanup EXIT
disk=$run/disk
mkdir -p "$disk/pki"
cp "$deb" "$disk/velmora.deb"
# The newer build an upgrade installs: the same package with a higher version.
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb -R "$deb" "$run/newer"
sed -i "s/^Version: .*/Version: ${version}+vmupgrade1/" "$run/newer/DEBIAN/control"
dpkg-deb -b -Zxz -z1 "$run/newer" "$disk/velmora-newer.deb" >/dev/null
rm -rf "$run/newer"
cp "$src/tests/vm/vm_checks.py" "$src/tests/vm/vm_client.py" "$disk/"
printf '#!/bin/sh\nexec python3 -u /mnt/velmora-test/vm_checks.py\n' >"$disk/run.sh"
# The certificates of the OpenVPN server that plays the router inside the VM.
pki=$disk/pki
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$pki/ca.key" -out "$pki/ca.crt" -days 30 -sha256 \
  -subj "/CN=Velmora VM CA" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
for who in server:serverAuth client:clientAuth; do
  name=${who%%:*}
  openssl req -new "${ec[@]}" -keyout "$pki/$name.key" -out "$run/$name.csr" \
    -subj "/CN=vm-$name" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyAgreement\nextendedKeyUsage=%s\n' \
    "${who#*:}" >"$run/$name.ext"
  openssl x509 -req -in "$run/$name.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" -CAcreateserial \
    -days 30 -sha256 -extfile "$run/$name.ext" -out "$pki/$name.crt" 2>/dev/null
done
chmod -R a+rX "$disk"
truncate -s 256M "$run/test.img"
mkfs.ext4 -q -F -L velmora-test -d "$disk" "$run/test.img"
# The emulated stick's medium.
truncate -s 16M "$run/stick.img"
mkfs.ext4 -q -F -L stick "$run/stick.img"

accel=tcg
if [ -w /dev/kvm ]; then accel=kvm; fi
serial=$run/serial.log
bound=${VELMORA_VM_TIMEOUT:-1500}
echo "booting the VM ($accel, at most $bound s)"
t0=$(date +%s.%N)
timeout "$bound" qemu-system-x86_64 -machine q35,accel="$accel" -m 2048 -smp "${VELMORA_VM_CPUS:-2}" \
  -display none -monitor none -serial "file:$serial" \
  -kernel "$vmdir/vmlinuz" -initrd "$vmdir/initrd.img" \
  -append "root=/dev/vda rw console=ttyS0 quiet loglevel=3 velmora.test=1" \
  -drive file="$vmdir/disk.img",if=virtio,format=raw,snapshot=on \
  -drive file="$run/test.img",if=virtio,format=raw,readonly=on \
  -device qemu-xhci,id=xhci \
  -device usb-kbd,bus=xhci.0 \
  -drive if=none,id=stick,file="$run/stick.img",format=raw \
  -device usb-storage,bus=xhci.0,drive=stick \
  -net none </dev/null >"$run/qemu.out" 2>&1 &
qemu_pid=$!
rc=0
wait "$qemu_pid" || rc=$?
qemu_pid=
t1=$(date +%s.%N)
grep -a '^VM' "$serial" | tr -d '\r' || true
echo "VM ran $(awk "BEGIN{printf \"%.1f\", $t1 - $t0}") s (qemu exit $rc)"
if [ "$rc" = 124 ]; then
  echo "FAIL: the VM did not finish within $bound s; the serial console's last lines:"
  tail -n 30 "$serial" | tr -d '\r'
  exit 1
fi
if [ "$rc" != 0 ]; then
  cat "$run/qemu.out"
fi
python3 - "$serial" <<'PY'
import re, sys
text = open(sys.argv[1], "rb").read().decode("utf-8", "replace").replace("\r", "")
lines = [l for l in text.split("\n") if l.startswith("VM")]
planned = set()
seen = {}
for l in lines:
    m = re.match(r"VMPLAN (.+)$", l)
    if m:
        planned.update(m.group(1).split())
    m = re.match(r"VMCHECK (PASS|FAIL) (\S+)", l)
    if m:
        seen.setdefault(m.group(2), []).append(m.group(1))
failed = sorted(n for n, r in seen.items() if "FAIL" in r)
missing = sorted(planned - set(seen))
done = any(re.match(r"VMRESULT done rc=0$", l) for l in lines)
if failed or missing or not done or not planned:
    print("FAIL: failed checks: %s; checks that did not report: %s; finished: %s"
          % (" ".join(failed) or "none", " ".join(missing) or "none", done))
    print("--- serial console (last 80 lines) ---")
    print("\n".join(text.split("\n")[-80:]))
    sys.exit(1)
print("all %d checks passed" % len(seen))
PY
