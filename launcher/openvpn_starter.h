// Starting openvpn for a caller: a child that takes the caller's user and groups, keeps
// CAP_NET_ADMIN as its only capability (ambient, bounding set reduced, no_new_privs), checks the
// caller's paths with the caller's rights, and runs /usr/sbin/openvpn with a pseudo-terminal as
// its stdin and controlling terminal and the management password in a sealed in-memory file
// (on a machine booted with systemd, openvpn would ask for a "stdin" password through
// systemd-ask-password, not on its terminal). The launcher must be single-threaded: the child runs ordinary
// code between fork and exec.
#pragma once

#include "launcher/caller_paths.h"
#include "launcher/command_line_check.h"

#include <QString>

#include <optional>

#include <sys/types.h>

struct OpenVpnStart {
    uid_t uid = 0;
    gid_t gid = 0;
    QString userName;
    QString home;
    QString workingDirectory;
    QString dataDirectory;
    CheckedCommandLine commandLine;
    // The stdin text of a "--management PATH unix stdin" start: the password and its line end.
    // openvpn reads it from a sealed in-memory file in place of "stdin"; empty: openvpn asks on
    // its terminal (where no one answers).
    QByteArray managementPassword;
};

struct OpenVpnProcess {
    pid_t pid = -1;
    int terminal = -1; // the pseudo-terminal's master side, non-blocking, close-on-exec
    // Non-blocking, close-on-exec: reaches end of file when the child has reached exec (nothing
    // was written) or has failed (after its report). The child is not waited for here, so a
    // start that hangs in the caller's file system holds up no one else.
    int status = -1;
    LaunchFailure failure; // when pid is -1: the start failed before the child existed
};

inline const char *const OpenVpnProgram = "/usr/sbin/openvpn";
// How long the launcher lets a child take to reach exec before it kills it.
constexpr int ExecWaitMs = 5000;

OpenVpnProcess StartOpenVpn(const OpenVpnStart &start);
// The child's failure from everything read on the status descriptor; nullopt when nothing was
// written (exec was reached).
std::optional<LaunchFailure> ParseStartReport(const QByteArray &report);
