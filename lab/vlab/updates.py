"""The update service's table: what it answers per channel, the size of the package it serves and
the pace of a slow download. The table is `update-service/table.json` in the run directory; the
service rereads it on every request, `labctl update` changes it."""

import json
import os
from pathlib import Path

from . import layout
from .procs import LabError

# What a channel can answer.
CASES = {
    "newer": "a newer version with all four fields; the package downloads whole",
    "current": "status 0: up to date",
    "ahead": "status -1: the client is newer than every published version",
    "error-msg": "an error status with msg \"Package database offline\"",
    "error": "an error status without msg",
    "mismatch": "an error status with msg \"Version mismatch error\"",
    "missing-checksum": "a newer version without the checksum field",
    "no-status": "a JSON object without status",
    "bad-version": "a newer version whose number is a path (../../velmora)",
    "bad-checksum": "a newer version whose checksum is not the package's",
    "file-404": "a newer version whose package address answers 404",
    "slow": "a newer version whose package comes at the table's rate",
    "cut": "a newer version whose download is cut off halfway through",
}
VERSIONS = {"release": "4.0.0.1", "beta": "4.1.0.2"}
DEFAULT = {"release": "newer", "beta": "current", "size": 1048576, "rate": 262144}
PORT = 443
MAX_SIZE = 512 * 1048576


def table_path(run):
    return Path(run) / "update-service" / "table.json"


def read(run):
    try:
        doc = json.loads(table_path(run).read_text())
    except (OSError, ValueError):
        doc = {}
    table = dict(DEFAULT)
    table.update({k: v for k, v in doc.items() if k in DEFAULT})
    return table


def write(run, table):
    path = table_path(run)
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(".tmp")
    tmp.write_text(json.dumps(table, indent=1, sort_keys=True) + "\n")
    os.chmod(tmp, 0o644)
    os.replace(tmp, path)


def control(lab, args, say=print):
    """labctl update [release|beta CASE | size BYTES | rate BYTES_PER_S | reset]"""
    table = read(lab.run)
    if not args:
        for k in ("release", "beta", "size", "rate"):
            say("%-8s %s" % (k, table[k]))
        say("cases: " + ", ".join(CASES))
        return
    if args[0] in ("release", "beta") and len(args) == 2:
        if args[1] not in CASES:
            raise LabError("unknown case %r; one of %s" % (args[1], ", ".join(CASES)))
        table[args[0]] = args[1]
    elif args[0] in ("size", "rate") and len(args) == 2:
        try:
            n = int(args[1])
        except ValueError:
            raise LabError("%s wants a number of bytes" % args[0])
        if not 1 <= n <= MAX_SIZE:
            raise LabError("%s must be 1..%d" % (args[0], MAX_SIZE))
        table[args[0]] = n
    elif args == ["reset"]:
        table = dict(DEFAULT)
    else:
        raise LabError("update [release|beta CASE | size BYTES | rate BYTES_PER_S | reset]")
    write(lab.run, table)
    say("update service: release %s, beta %s, %d bytes, slow at %d bytes/s"
        % (table["release"], table["beta"], table["size"], table["rate"]))


def base_url():
    return "https://%s" % layout.UPDATE_HOSTNAME
