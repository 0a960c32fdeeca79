#!/usr/bin/env bash
# Runs inside private mount, network and pid namespaces (install_test.sh): overlays the prepared
# Debian 12 root ROOT, installs DEB offline and checks the installed system, an upgrade, the
# removal and the purge. Usage: install_in_root.sh ROOT DEB WORK
set -euo pipefail
lower=$1
deb=$2
work=$3
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }
# check DESCRIPTION COMMAND...: the command's success is the check's.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

ip link set lo up

# The root: the prepared one below, this run's changes above (thrown away with the namespace).
ov=$work/overlay
rm -rf "$ov"
mkdir -p "$ov/upper" "$ov/work" "$ov/root"
mount -t overlay overlay -o "lowerdir=$lower,upperdir=$ov/upper,workdir=$ov/work" "$ov/root"
r=$ov/root
mount -t proc proc "$r/proc"
mount --rbind /dev "$r/dev"
mount -t tmpfs -o mode=0755 tmpfs "$r/run"
mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
cp "$deb" "$r/tmp/velmora.deb"
in_root() { chroot "$r" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C DEBIAN_FRONTEND=noninteractive "$@"; }
apt_offline=(apt-get -y -qq --no-download -o Dpkg::Options::=--force-unsafe-io -o APT::Sandbox::User=root)

# Every path of the root but the mounted pseudo file systems.
snapshot() {
  (cd "$r" && find . \( -path ./proc -o -path ./dev -o -path ./sys -o -path ./run -o -path ./tmp \) -prune -o -print | sort)
}
# The processes of this namespace that run a program of the package.
package_processes() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case $exe in */usr/lib/velmora/*) echo "${p#/proc/} $exe" ;; esac
  done
}

# What the package depends on comes first (from the root's apt cache), so the files the
# package leaves behind can be told from those of its dependencies.
read -ra depends <<<"$(dpkg-deb -f "$deb" Depends | sed -e 's/([^)]*)//g' -e 's/|[^,]*//g' -e 's/,/ /g')"
start=$(date +%s%N)
if ! in_root "${apt_offline[@]}" install "${depends[@]}" >"$work/install-depends.log" 2>&1; then
  tail -n 20 "$work/install-depends.log"
  echo "FAIL: the dependencies are not in the prepared root's cache; run scripts/install-root.sh"
  exit 1
fi
depends_time=$((($(date +%s%N) - start) / 1000000))
before=$(snapshot)

start=$(date +%s%N)
if ! in_root dpkg -i --force-unsafe-io /tmp/velmora.deb >"$work/install.log" 2>&1; then
  tail -n 20 "$work/install.log"
  echo "FAIL: dpkg does not install the package"
  exit 1
fi
pass "dpkg installs the package offline"
install_time=$((($(date +%s%N) - start) / 1000000))
echo "install time: dependencies $depends_time ms (installed in the prepared root already), the package $install_time ms"
echo "installed size: $(dpkg-deb -f "$deb" Installed-Size) KiB (Installed-Size); $(dpkg-deb -c "$deb" | awk '{n += $3} END {print n}') bytes in the package's files"

# Files, owners and modes: "path type owner:group mode" as stat prints them in the root.
stat_of() { in_root stat -c '%F %U:%G %a' "$1" 2>/dev/null || echo missing; }
while read -r path want; do
  got=$(stat_of "$path")
  if [ "$got" = "$want" ]; then pass "$path: $want"; else fail "$path: $got, expected $want"; fi
done <<'TABLE'
/usr/lib/velmora/velmora regular file root:root 755
/usr/lib/velmora/orvaneserv regular file root:root 755
/usr/lib/velmora/velmora-ovpn-launcher regular file root:root 755
/usr/lib/velmora/application.ini regular file root:root 644
/usr/lib/velmora/application.inc regular file root:root 644
/usr/lib/velmora/images/logo.png regular file root:root 644
/usr/lib/velmora/localsites directory root:root 755
/usr/bin/velmora symbolic link root:root 777
/lib/systemd/system/orvaneserv.service regular file root:root 644
/lib/systemd/system/velmora-ovpn-launcher@.service regular file root:root 644
/etc/systemd/system/multi-user.target.wants/orvaneserv.service symbolic link root:root 777
/etc/systemd/system/multi-user.target.wants/velmora-ovpn-launcher@Orvane.service symbolic link root:root 777
/etc/velmora/hklm.ini regular file root:root 644
/var/lib/Brakstad directory root:root 755
/var/lib/Brakstad/Velmora directory root:velmora 3770
/var/log/velmora directory root:velmora 2750
/usr/share/applications/velmora.desktop regular file root:root 644
/usr/share/icons/hicolor/64x64/apps/velmora.png regular file root:root 644
/usr/share/metainfo/com.brakstad.Velmora.metainfo.xml regular file root:root 644
/usr/share/man/man1/velmora.1.gz regular file root:root 644
/usr/share/man/man8/orvaneserv.8.gz regular file root:root 644
/usr/share/man/man8/velmora-ovpn-launcher.8.gz regular file root:root 644
/usr/lib/modules-load.d/velmora.conf regular file root:root 644
TABLE
check "/usr/bin/velmora points at the program directory" [ "$(readlink -f "$r/usr/bin/velmora")" = "$r/usr/lib/velmora/velmora" ]
check "the units are enabled for the installed files" \
  [ "$(readlink "$r/etc/systemd/system/multi-user.target.wants/velmora-ovpn-launcher@Orvane.service")" = /lib/systemd/system/velmora-ovpn-launcher@.service ]
check "the group velmora is a system group" in_root sh -c 'gid=$(getent group velmora | cut -d: -f3) && [ "$gid" -lt 1000 ]'
check "the installation key is there" grep -qF $'[SOFTWARE\\Brakstad\\Velmora]\r' "$r/etc/velmora/hklm.ini"
check "the installation is for all users" grep -qF $'installed_mode=all\r' "$r/etc/velmora/hklm.ini"
# Each unit starts a program that the package installed.
for unit in orvaneserv.service velmora-ovpn-launcher@.service; do
  exe=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$r/lib/systemd/system/$unit" || true)
  check "$unit starts $exe, which is there" [ -x "$r$exe" ]
done

version=$(dpkg-deb -f "$deb" Version)
out=$(in_root env QT_QPA_PLATFORM=offscreen /usr/bin/velmora --version 2>&1) || true
# The program prints its own version and the build's (the project's), which the package's
# version must be.
check "velmora --version names the build $version ($out)" grep -q "^velmora .*, build $version)$" <<<"$out"

# The two services as they run where systemd does not: in the foreground.
in_root /usr/lib/velmora/orvaneserv --foreground --log-dir /var/log/velmora >"$work/orvaneserv.out" 2>&1 &
service_pid=$!
in_root /usr/lib/velmora/velmora-ovpn-launcher --instance Orvane --foreground >"$work/launcher.out" 2>&1 &
launcher_pid=$!
# The command interface answers on 127.0.0.1:7800 (the private network namespace's loopback),
# which it opens only with the installation key present.
reply=$(python3 - <<'PY'
import socket, time
deadline = time.monotonic() + 15
while True:
    try:
        s = socket.create_connection(("127.0.0.1", 7800), timeout=5)
        break
    except OSError:
        if time.monotonic() > deadline:
            print("no answer on 127.0.0.1:7800"); raise SystemExit
        time.sleep(0.1)
s.settimeout(5)
data = b""
s.sendall(b"version\r\n")
try:
    while data.count(b"\r\n") < 2:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
except OSError:
    pass
print(data.decode("latin-1").replace("\r\n", "|"))
PY
)
check "orvaneserv answers on 127.0.0.1:7800 ($reply)" [ "$reply" = "Welcome to Orvane server|2.1.0|" ]
sock=$r/run/velmora/ovpn-launcher-Orvane.sock
for _ in $(seq 150); do [ -S "$sock" ] && break; sleep 0.1; done
check "the launcher's socket is there, mode 0666" [ "$(stat -c '%F %a' "$sock" 2>/dev/null)" = "socket 666" ]
# A stop for a process the launcher did not start is refused: the launcher reads and answers.
reply=$(python3 - "$sock" <<'PY'
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.settimeout(5)
try:
    s.connect(sys.argv[1])
    s.send("\0stop {}\0\0".format(os.getpid()).encode("utf-16-le"))
    print(s.recv(4096).decode("utf-16-le").replace("\n", "|"))
except OSError as e:
    print(e)
PY
)
check "the launcher answers on its socket ($reply)" grep -q '^0x[0-9a-fA-F]*|StopProcess|' <<<"$reply"
check "both services wrote their pid files" [ -s "$r/run/velmora/orvaneserv.pid" -a -s "$r/run/velmora/velmora-ovpn-launcher@Orvane.pid" ]

# An upgrade (the same package again) keeps the settings, the pinned certificates, the logs and
# an administrator's installation key file as they are.
data=$r/var/lib/Brakstad/Velmora
echo '[GENERAL]' >"$data/velmora.INI"
echo 'pinned' >"$data/portal.cer"
echo 'an earlier run' >"$r/var/log/velmora/earlier.log"
echo '; edited' >>"$r/etc/velmora/hklm.ini"
chmod 2775 "$data"
sums=$(cd "$r" && md5sum var/lib/Brakstad/Velmora/velmora.INI var/lib/Brakstad/Velmora/portal.cer etc/velmora/hklm.ini var/log/velmora/earlier.log)
check "dpkg upgrades the package" in_root dpkg -i --force-unsafe-io /tmp/velmora.deb >"$work/upgrade.log" 2>&1
check "the upgrade keeps settings, certificates, the key file and the logs" bash -c "cd '$r' && md5sum -c --quiet <<<'$sums'"
check "the upgrade keeps the data directory's mode and makes it sticky" [ "$(stat -c %a "$data")" = 3775 ]
check "the service's logs are the group's to read, no one else's" [ "$(in_root stat -c '%U:%G %a' /var/log/velmora/earlier.log)" = "root:velmora 640" ]

# Removal ends the services (here through their pid files), keeps the configuration.
check "apt-get removes the package" in_root "${apt_offline[@]}" remove velmora
for _ in $(seq 50); do [ -z "$(package_processes)" ] && break; sleep 0.1; done
left=$(package_processes)
check "no program of the package runs after the removal ${left:+($left)}" [ -z "$left" ]
# Whatever still runs is ended here, so a failed removal does not leave the wait hanging.
for pid in $(package_processes | cut -d' ' -f1); do kill -KILL "$pid" 2>/dev/null || true; done
wait "$service_pid" "$launcher_pid" 2>/dev/null || true
check "the removal keeps the installation key and the data" [ -f "$r/etc/velmora/hklm.ini" -a -f "$data/velmora.INI" ]
check "the removal takes the programs" [ ! -e "$r/usr/lib/velmora/orvaneserv" -a ! -e "$r/usr/bin/velmora" ]

# Purge leaves nothing of the package: no path that was not there before it, but the files
# its dependencies' triggers and apt's own records make, and the system group.
check "apt-get purges the package" in_root "${apt_offline[@]}" purge velmora
after=$(snapshot)
leftover=$(comm -13 <(echo "$before") <(echo "$after") |
  grep -vE '^\./(var/lib/(dpkg|apt)|var/cache|var/log/(apt|dpkg\.log|alternatives\.log)|etc/ld\.so\.cache$|etc/(group|gshadow|passwd|shadow)-$)' || true)
named=$(cd "$r" && find . \( -path ./proc -o -path ./dev -o -path ./sys -o -path ./run -o -path ./tmp -o -path ./.velmora-root-ready \) -prune -o \
  \( -iname '*velmora*' -o -iname '*orvane*' -o -iname '*brakstad*' \) -print)
check "the purge leaves no new path behind ${leftover:+($(tr "\n" " " <<<"$leftover"))}" [ -z "$leftover" ]
check "the purge leaves nothing named after the package ${named:+($(tr "\n" " " <<<"$named"))}" [ -z "$named" ]
check "the system group stays (files elsewhere may belong to it)" in_root getent group velmora
check "dpkg knows the package no more" bash -c "! chroot '$r' dpkg-query -W velmora >/dev/null 2>&1"

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
