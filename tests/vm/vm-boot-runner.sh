#!/bin/sh
# Runs in the VM after multi-user is reached: mounts the test disk (label velmora-test) and runs
# its run.sh, which prints the test's lines on the serial console. run.sh exits 10 to have the
# machine rebooted (a second boot with the same overlay); anything else powers it off.
# multi-user.target was reached (this unit is ordered after it) this many seconds after the
# kernel started.
reached=$(systemctl show -p ActiveEnterTimestampMonotonic --value multi-user.target)
echo "VMMEASURE boot-to-multi-user $(awk "BEGIN{printf \"%.1f s\", $reached / 1e6}")"
mkdir -p /mnt/velmora-test
if ! mount -o ro LABEL=velmora-test /mnt/velmora-test; then
  echo "VMRESULT no-test-disk"
  systemctl --no-block poweroff
  exit 0
fi
rc=0
sh /mnt/velmora-test/run.sh || rc=$?
umount /mnt/velmora-test || true
if [ "$rc" = 10 ]; then
  echo "VMBOOT rebooting"
  systemctl --no-block reboot
else
  echo "VMRESULT done rc=$rc"
  systemctl --no-block poweroff
fi
