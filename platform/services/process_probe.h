// What /proc tells about a process: whether it still lives and when it started, so that a pid
// read from a file is matched to the process that wrote it and not to a later one with its number.
#pragma once

#include <QString>

#include <optional>

struct ProcessProbe {
    char state = '?';      // R, S, D, Z, ...
    qint64 startTime = -1; // clock ticks after boot
    QString command;       // the kernel's short command name (at most 15 bytes)
};

// Reads /proc/<pid>/stat; nothing when the process does not exist or /proc hides it.
std::optional<ProcessProbe> ProbeProcess(qint64 pid);
// Alive and not a zombie. A process of another user counts as alive.
bool ProcessAlive(qint64 pid);
// The start time of a live process; nothing when it is gone or has ended (a zombie). A pid together
// with its start time never names another process, even once the pid is given to a new one.
std::optional<quint64> ProcessStartTime(qint64 pid);

// A pidfd for pid (O_CLOEXEC; the caller closes it), or -1 with errno set: ESRCH when no such
// process lives. It needs no privilege and no /proc, so it works where /proc hides the process.
int OpenPidfd(qint64 pid);
// The pidfd of the process at the other end of a connected Unix socket, as it was when it
// connected (the kernel's own record, so never a later process with the same pid); -1 where the
// kernel has none to give (before Linux 6.5): then OpenPidfd on the SO_PEERCRED pid.
int PeerPidfd(int socket);
// Whether the process a pidfd holds has ended. A zombie counts as ended.
bool PidfdEnded(int pidfd);
