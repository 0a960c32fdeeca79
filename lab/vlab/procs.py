"""Processes of the lab: started in a namespace, remembered in pid files, ended by id.

A pid file holds the pid and the process start time, so a pid that the system has reused for
another program is never signalled.
"""

import os
import signal
import subprocess
import time


class LabError(RuntimeError):
    pass


def wait_until(predicate, timeout, what, interval=0.05):
    """Polls `predicate` until it returns a true value or `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise LabError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def start_time(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    # The command name may hold blanks and parentheses; the fields after it are plain.
    fields = stat[stat.rfind(")") + 2:].split()
    if fields[0] == "Z":
        return None
    return fields[19]


def pid_alive(pid, started=None):
    st = start_time(pid)
    return st is not None and (started is None or st == started)


def _pid_file(lab, name):
    return lab.pids / (name + ".pid")


def start(lab, name, ns, argv, cwd=None, env=None):
    """Starts argv inside namespace ns (None: the host namespace), output to logs/<name>.log."""
    lab.logs.mkdir(parents=True, exist_ok=True)
    lab.pids.mkdir(parents=True, exist_ok=True)
    full = (["ip", "netns", "exec", ns] if ns else []) + [str(a) for a in argv]
    log = open(lab.logs / (name + ".log"), "ab")
    try:
        proc = subprocess.Popen(full, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                cwd=cwd, env=env, start_new_session=True)
    finally:
        log.close()
    # `ip netns exec` replaces itself with the program, so this pid is the program's.
    st = wait_until(lambda: start_time(proc.pid) or proc.poll() is not None, 2,
                    "%s to appear" % name)
    if proc.poll() is not None:
        raise LabError("%s exited at once (code %s); see %s" % (name, proc.returncode,
                                                               lab.logs / (name + ".log")))
    _pid_file(lab, name).write_text("%d %s %s\n" % (proc.pid, st, ns or "-"))
    return proc.pid


def read_pid(lab, name):
    try:
        pid, st, _ns = _pid_file(lab, name).read_text().split()
        return int(pid), st
    except (OSError, ValueError):
        return None, None


def running(lab, name):
    """The pid of the named lab process when it runs, else None."""
    pid, st = read_pid(lab, name)
    if pid and pid_alive(pid, st):
        return pid
    return None


def known_names(lab):
    try:
        return sorted(p.stem for p in lab.pids.glob("*.pid"))
    except OSError:
        return []


def terminate(pids, timeout=3.0):
    """TERM to each (pid, start time), then KILL whatever is left after `timeout`."""
    pids = [(p, st) for p, st in pids if pid_alive(p, st)]
    for p, _ in pids:
        try:
            os.kill(p, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and any(pid_alive(p, st) for p, st in pids):
        time.sleep(0.05)
    left = [(p, st) for p, st in pids if pid_alive(p, st)]
    for p, _ in left:
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline and any(pid_alive(p, st) for p, st in left):
        time.sleep(0.05)
    return [p for p, st in pids if not pid_alive(p, st)]


def stop(lab, name, timeout=3.0):
    pid, st = read_pid(lab, name)
    stopped = False
    if pid and pid_alive(pid, st):
        terminate([(pid, st)], timeout)
        stopped = True
    try:
        _pid_file(lab, name).unlink()
    except FileNotFoundError:
        pass
    return stopped


def tcp_listening(pid, port, addr=None):
    """Whether a TCP socket listens on port (and addr, if given) in the network namespace of pid.

    /proc/<pid>/net/tcp shows the sockets of that process's namespace, which lets labctl look
    into a namespace without entering it.
    """
    want_port = "%04X" % port
    want_addr = None
    if addr:
        want_addr = "".join("%02X" % int(b) for b in reversed(addr.split(".")))
    try:
        with open("/proc/%d/net/tcp" % pid) as f:
            lines = f.readlines()[1:]
    except OSError:
        return False
    for line in lines:
        parts = line.split()
        local, state = parts[1], parts[3]
        a, p = local.split(":")
        if state == "0A" and p == want_port and (want_addr is None or a in (want_addr, "00000000")):
            return True
    return False


def udp_bound(pid, port):
    try:
        with open("/proc/%d/net/udp" % pid) as f:
            lines = f.readlines()[1:]
    except OSError:
        return False
    return any(line.split()[1].split(":")[1] == "%04X" % port for line in lines)
