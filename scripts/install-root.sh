#!/usr/bin/env bash
# Prepares, once per machine, the fresh Debian 12 root the package's install test installs into:
# debootstrap (minbase) from Debian's mirror into /var/cache/velmora/install-root-bookworm
# ($VELMORA_INSTALL_ROOT), then the packages the Velmora package depends on installed from the
# root's own apt cache (downloaded first; the cache stays), so the test installs offline and
# only the package itself (installing Qt WebEngine and the rest takes minutes). A root that is ready is reused; a changed
# package list downloads only what is new. Without network the root stays unprepared and the
# test skips, saying so.
set -euo pipefail
root=${VELMORA_INSTALL_ROOT:-/var/cache/velmora/install-root-bookworm}
mirror=${VELMORA_DEBIAN_MIRROR:-http://deb.debian.org/debian}
# What the package needs at run time: its own Depends and the libraries its programs link.
packages=(
  adduser iproute2 openvpn init-system-helpers
  libqt6core6 libqt6gui6 libqt6widgets6 libqt6network6 libqt6dbus6 libqt6webchannel6
  libqt6webenginecore6 libqt6webenginecore6-bin libqt6webenginewidgets6 qt6-qpa-plugins
  libpcap0.8 libzip4 libcap2 libssl3 libgl1 libstdc++6 libgcc-s1 libc6
)
ready=$root/.velmora-root-ready
want=$(printf '%s\n' installed "$mirror" "${packages[@]}")
if [ -f "$ready" ] && [ "$(cat "$ready")" = "$want" ]; then
  exit 0
fi
if [ "$(id -u)" != 0 ]; then
  echo "install-root: needs root (debootstrap, chroot); the package install test will skip" >&2
  exit 1
fi
command -v debootstrap >/dev/null || { echo "install-root: debootstrap is missing (scripts/deps.sh)" >&2; exit 1; }

if [ ! -x "$root/usr/bin/apt-get" ]; then
  echo "install-root: debootstrap bookworm into $root (once per machine)"
  rm -rf "$root.partial"
  mkdir -p "$(dirname "$root")"
  if ! timeout 1800 debootstrap --variant=minbase bookworm "$root.partial" "$mirror" >"$root.log" 2>&1; then
    tail -n 5 "$root.log" >&2
    echo "install-root: debootstrap failed (log: $root.log); the package install test will skip" >&2
    rm -rf "$root.partial"
    exit 1
  fi
  rm -rf "$root"
  mv "$root.partial" "$root"
fi

cat >"$root/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
SOURCES
cp /etc/resolv.conf "$root/etc/resolv.conf"
# Runs a command in the root with /proc and /dev there (a private mount namespace drops them).
in_root() {
  timeout 1800 unshare --mount --propagation private sh -c \
    'mount -t proc proc "$0/proc" && mount --rbind /dev "$0/dev" && exec chroot "$0" "$@"' \
    "$root" env DEBIAN_FRONTEND=noninteractive LC_ALL=C "$@"
}
echo "install-root: downloading and installing the package's dependencies in the root"
if ! in_root apt-get update -qq >>"$root.log" 2>&1 ||
  ! in_root apt-get install -y -qq --download-only "${packages[@]}" >>"$root.log" 2>&1 ||
  ! in_root apt-get install -y -qq "${packages[@]}" >>"$root.log" 2>&1; then
  tail -n 5 "$root.log" >&2
  echo "install-root: download or install failed (log: $root.log); the package install test will skip" >&2
  exit 1
fi
# The test installs offline: nothing in the root may reach out.
: >"$root/etc/resolv.conf"
printf '%s\n' "$want" >"$ready"
echo "install-root: $root is ready ($(du -sh "$root" | cut -f1))"
