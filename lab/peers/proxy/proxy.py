"""The lab's HTTP proxy: Debian's tinyproxy with basic authentication on 198.18.0.1:8888 in the
portal namespace, allowing CONNECT only to the VPN ports. Writes its configuration into the run
directory and becomes tinyproxy (foreground), so the lab's process tracking sees it."""

import os
import shutil
import sys
from pathlib import Path

LISTEN = "198.18.0.1"
PORT = 8888
USER = "proxy-tech"
PASSWORD = "Proxy-Pass-1"


def main():
    run = Path(os.environ["VELMORA_LAB_RUN"])
    tinyproxy = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"
    conf = run / "proxy" / "tinyproxy.conf"
    conf.parent.mkdir(parents=True, exist_ok=True)
    conf.write_text("\n".join([
        "User tinyproxy" if _user_exists("tinyproxy") else "User nobody",
        "Group nogroup",
        "Port %d" % PORT,
        "Listen %s" % LISTEN,
        "Timeout 60",
        "MaxClients 32",
        "LogLevel Info",
        "Allow 198.18.0.0/16",
        "BasicAuth %s %s" % (USER, PASSWORD),
        "ConnectPort 1194",
        "ConnectPort 80",
        "ConnectPort 443",
        "DisableViaHeader Yes",
        "",
    ]))
    conf.chmod(0o644)
    sys.stdout.flush()
    os.execv(tinyproxy, [tinyproxy, "-d", "-c", str(conf)])


def _user_exists(name):
    import pwd
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


if __name__ == "__main__":
    main()
