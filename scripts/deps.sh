#!/usr/bin/env bash
# Installs, with apt-get, every Debian 12 package the build, the tests, the lab and the demo need.
# Quiet and idempotent: a machine that has them all installs nothing.
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webchannel-dev qt6-tools-dev libgl-dev
  libpcap-dev libzip-dev libcap-dev libssl-dev
  clang libclang-rt-14-dev
  openvpn openssl iproute2 iputils-ping procps psmisc python3 tinyproxy
  socat dbus-daemon
  xvfb xauth xdotool imagemagick
  zip unzip
  debhelper dpkg-dev fakeroot debootstrap lintian
  qemu-system-x86 e2fsprogs
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
