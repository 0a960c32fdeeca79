#!/usr/bin/env bash
# Prepares (once per machine, outside any test) a real systemd-resolved for tst_link_dns_service
# where the package is not installed: Debian's systemd-resolved package is downloaded with
# apt-get and unpacked into a cache directory, NOT installed (installing it would point the
# machine's /etc/resolv.conf at a resolver that only runs under systemd). The test runs that
# binary on a private D-Bus system bus inside a network and mount namespace of its own.
#   tests/service/fetch_resolved.sh [DIR]    (default /var/cache/velmora/systemd-resolved-bookworm)
set -euo pipefail
dir=${1:-/var/cache/velmora/systemd-resolved-bookworm}
if [[ -x $dir/lib/systemd/systemd-resolved ]]; then
  echo "$dir/lib/systemd/systemd-resolved"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chown _apt "$work" 2>/dev/null || true   # apt-get downloads as _apt
(cd "$work" && apt-get download -qq systemd-resolved)
mkdir -p "$dir"
dpkg-deb -x "$work"/systemd-resolved_*.deb "$dir"
echo "$dir/lib/systemd/systemd-resolved"
