#!/usr/bin/env bash
# The Debian package installs, runs, upgrades, is removed and purged in a fresh Debian 12 root.
# Builds the package from the tree SRC (in WORK, reused between runs), then, in private mount,
# network and pid namespaces (so port 7800 and the processes are the test's own), overlays the
# prepared root (scripts/install-root.sh) and runs install_in_root.sh there.
# Usage: install_test.sh SRC WORK. Exit 77: skipped (the reason on stdout).
set -euo pipefail
src=$1
work=$2
root=${VELMORA_INSTALL_ROOT:-/var/cache/velmora/install-root-bookworm}
skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root (chroot, namespaces, overlay mount)"
[ -f "$root/.velmora-root-ready" ] ||
  skip "no prepared Debian 12 root at $root; scripts/install-root.sh makes it (debootstrap, needs the network once)"
unshare --mount --net --pid --fork --mount-proc true 2>/dev/null || skip "cannot make mount, network and pid namespaces"
command -v dpkg-buildpackage >/dev/null && command -v dh >/dev/null || skip "dpkg-dev or debhelper missing (scripts/deps.sh)"

mkdir -p "$work"
start=$(date +%s)
deb=$("$src/tests/packaging/build_deb.sh" "$src" "$work" | tail -n1)
echo "package: $deb, built in $(($(date +%s) - start)) s"
unshare --mount --net --pid --fork --mount-proc --propagation private \
  bash "$src/tests/packaging/install_in_root.sh" "$root" "$deb" "$work"
