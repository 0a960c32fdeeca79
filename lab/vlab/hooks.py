"""Scripts the lab's OpenVPN servers call: check a user's password against the lab's data file and
record which VPN address each user's session has, so the portal can tell the client's
information requests apart (the "-1" answer depends on it).

    python3 -m vlab.hooks auth RUN DATA FILE          (auth-user-pass-verify via-file)
    python3 -m vlab.hooks connect RUN DATA [FILE]     (client-connect)
    python3 -m vlab.hooks disconnect RUN DATA         (client-disconnect)

Exit code 0 accepts, anything else refuses. Passwords are never written anywhere.
"""

import os
import sys
import time

from . import data as labdata
from .state import State, now


def check_password(lab_data, user, password):
    """Returns (accepted, what) for a VPN login; `what` says which kind of account it was."""
    account = lab_data.accounts.get(user)
    if account is not None:
        return account.vpn_password() == password, "account"
    device = lab_data.device_by_vpn_user(user)
    if device is not None:
        return device.vpn_password == password, "device"
    return False, "unknown user"


def _auth(run, data_file, path):
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().split("\n")
    user = lines[0] if lines else ""
    password = lines[1] if len(lines) > 1 else ""
    ok, what = check_password(labdata.load(data_file), user, password)
    print("lab-auth: %s %r (%s)" % ("accepted" if ok else "refused", user, what), file=sys.stderr)
    return 0 if ok else 1


def _connect(run, data_file):
    cn = os.environ.get("common_name", "")
    lab_data = labdata.load(data_file)
    device = lab_data.device_by_vpn_user(cn)
    ip = device.tunnel_ip if device else os.environ.get("ifconfig_pool_remote_ip", "")
    entry = {"ip": ip, "port": int(os.environ.get("LAB_INSTANCE_PORT", "0")),
             "real": "%s:%s" % (os.environ.get("trusted_ip", ""), os.environ.get("trusted_port", "")),
             "since": now(), "t": time.time()}
    with State(os.path.join(run, "state.json")).edit() as st:
        sessions = [s for s in st["vpn"].get(cn, []) if s["real"] != entry["real"]]
        sessions.append(entry)
        st["vpn"][cn] = sessions
    print("lab-connect: %r has %s" % (cn, ip), file=sys.stderr)
    return 0


def _disconnect(run):
    cn = os.environ.get("common_name", "")
    real = "%s:%s" % (os.environ.get("trusted_ip", ""), os.environ.get("trusted_port", ""))
    with State(os.path.join(run, "state.json")).edit() as st:
        left = [s for s in st["vpn"].get(cn, []) if s["real"] != real]
        if left:
            st["vpn"][cn] = left
        else:
            st["vpn"].pop(cn, None)
    return 0


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    hook, run, data_file, rest = argv[0], argv[1], argv[2], argv[3:]
    try:
        if hook == "auth" and rest:
            return _auth(run, data_file, rest[-1])
        if hook == "connect":
            return _connect(run, data_file)
        if hook == "disconnect":
            return _disconnect(run)
    except (OSError, labdata.DataError) as e:
        print("lab-%s: %s" % (hook, e), file=sys.stderr)
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
