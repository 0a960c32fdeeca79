// Starting openvpn for a caller: a child that takes the caller's user and groups, keeps
// CAP_NET_ADMIN as its only capability (ambient, bounding set reduced, no_new_privs), checks the
// caller's paths with the caller's rights, and runs /usr/sbin/openvpn with a pseudo-terminal as
// its stdin and controlling terminal (openvpn asks for a "stdin" management password only on a
// terminal). The launcher must be single-threaded: the child runs ordinary code between fork
// and exec.
#pragma once

#include "launcher/caller_paths.h"
#include "launcher/command_line_check.h"

#include <QString>

#include <sys/types.h>

struct OpenVpnStart {
    uid_t uid = 0;
    gid_t gid = 0;
    QString userName;
    QString home;
    QString workingDirectory;
    QString dataDirectory;
    CheckedCommandLine commandLine;
};

struct OpenVpnProcess {
    pid_t pid = -1;
    int terminal = -1;     // the pseudo-terminal's master side, non-blocking, close-on-exec
    LaunchFailure failure; // when pid is -1
};

inline const char *const OpenVpnProgram = "/usr/sbin/openvpn";

// Waits at most 5 s for the child to reach exec; a child that has not by then is killed.
OpenVpnProcess StartOpenVpn(const OpenVpnStart &start);
