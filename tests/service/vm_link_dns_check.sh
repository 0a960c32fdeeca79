#!/usr/bin/env bash
# The booted-system check of DNS per link, for the Debian 12 VM (tests/vm runs it as root inside
# the VM): the installed orvaneserv, under its systemd unit and sandbox, reaches the real
# systemd-resolved on the system bus, and what it sets is reverted when the client process dies.
# Needs the velmora package installed and started, systemd-resolved installed and active,
# python3 and resolvectl. Exit 0 when every step holds; the first failing step is named on stderr.
set -euo pipefail
dev=vmdns0
port=${ORVANESERV_PORT:-7800}
fail() { echo "vm_link_dns_check: $*" >&2; exit 1; }
cleanup() { ip link del "$dev" 2>/dev/null || true; }
trap cleanup EXIT

systemctl is-active --quiet orvaneserv || fail "orvaneserv is not active"
systemctl is-active --quiet systemd-resolved || fail "systemd-resolved is not active"
ip tuntap add dev "$dev" mode tap
ip link set "$dev" up

# A client process (exec: the coprocess is python itself, so a kill reaches the socket holder):
# connects as root, sends one line, prints the reply's first line, then waits
# on stdin until the check lets it go (or kills it).
client() {
  exec python3 -u -c '
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
f = s.makefile("rb")
f.readline()                                     # banner
s.sendall(sys.argv[2].encode() + b"\r\n")
print(f.readline().decode().strip())
sys.stdin.readline()
' "$port" "$1"
}

# 1. Set: OK, and resolved shows the link's server and domain.
coproc C { client "linkdns_set $dev 10.0.1.1 corp.example"; }
read -r -t 15 reply <&"${C[0]}" || fail "no reply to linkdns_set"
[[ $reply == OK ]] || fail "linkdns_set answered '$reply' (service log: /var/log/velmora/vpnservicelog.txt)"
resolvectl dns "$dev" | grep -q '10\.0\.1\.1' || fail "resolved has no DNS server on $dev: $(resolvectl dns "$dev")"
resolvectl domain "$dev" | grep -q 'corp\.example' || fail "resolved has no domain on $dev"

# 2. The client process dies (SIGKILL): the service reverts the link within 3 s.
kill -KILL "$C_PID"
for _ in $(seq 30); do
  resolvectl dns "$dev" | grep -q '10\.0\.1\.1' || break
  sleep 0.1
done
resolvectl dns "$dev" | grep -q '10\.0\.1\.1' && fail "the killed client's DNS on $dev was not reverted"
grep -q "is gone: DNS of $dev reverted" /var/log/velmora/vpnservicelog.txt ||
  fail "no [cleanup] line for $dev in the service log"

# 3. A device that is not TAP is refused before resolved is asked.
coproc D { client "linkdns_set lo 10.0.1.1"; }
read -r -t 15 reply <&"${D[0]}" || fail "no reply for lo"
[[ $reply == FAIL,-4 ]] || fail "linkdns_set on lo answered '$reply'"
kill "$D_PID" 2>/dev/null || true

# 4. Without resolved: FAIL,-2 and one log line, nothing else.
systemctl stop systemd-resolved.service systemd-resolved 2>/dev/null || true
systemctl mask --runtime systemd-resolved >/dev/null   # no D-Bus activation meanwhile
coproc E { client "linkdns_set $dev 10.0.1.1"; }
read -r -t 15 reply <&"${E[0]}" || fail "no reply without resolved"
kill "$E_PID" 2>/dev/null || true
systemctl unmask --runtime systemd-resolved >/dev/null
systemctl start systemd-resolved
[[ $reply == FAIL,-2 ]] || fail "without resolved linkdns_set answered '$reply'"
grep -q "\[linkdns\], systemd-resolved does not run" /var/log/velmora/vpnservicelog.txt ||
  fail "no log line for the missing resolved"
echo "vm_link_dns_check: ok"
