#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test through CTest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
"$top/scripts/build.sh"
# The fresh Debian 12 root of the package install test (downloaded once; without network the
# test skips).
"$top/scripts/install-root.sh" || echo "No prepared Debian 12 root: the package install test skips."
# The Debian 12 virtual machine of the system test, made from that root (once per machine).
"$top/scripts/vm-image.sh" || echo "No prepared VM image: the VM system test skips."
# Debian's systemd-resolved, unpacked (not installed) for the DNS-per-link service test.
"$top/tests/service/fetch_resolved.sh" >/dev/null || echo "No unpacked systemd-resolved: the DNS test's real-resolved case skips."
build=${VELMORA_BUILD_DIR:-$top/build}
# Labs of earlier test runs that were killed before their own clean-up (a time-out) go first.
if [ "$(id -u)" = 0 ]; then "$top/lab/labctl" sweep || true; fi
cd "$build"
ctest --output-on-failure --timeout 600 --parallel 2 "$@"
