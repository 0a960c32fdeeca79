// Where a caller's OpenVPN files may be, and the checks of the working directory, the
// configuration file and the log file of a start. The checks run in the child after it has
// taken the caller's identity, so every path is resolved with the caller's own rights.
#pragma once

#include "launcher/openvpn_config_check.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <sys/types.h>

// Why a start step failed: an errno value (or EPERM/EINVAL for a refusal), the step, a message.
struct LaunchFailure {
    int error = 0;
    QString step;
    QString message;
};

// The client's data directory for a caller, decided as the client decides it: the HKLM value
// installed_mode under "\SOFTWARE" + the installed path (application.inc [SYSTEM] Path beside
// this program, default "\Brakstad\Velmora"); present and "all" or empty: the all-users folder
// (/var/lib, $VELMORA_COMMON_APPDATA) + the installed path; otherwise the caller's home +
// "/.local/share" + the installed path ($VELMORA_LAUNCHER_DATA_HOME of the launcher replaces
// "<home>/.local/share" for tests and the lab). The caller's own XDG_DATA_HOME is not known here.
QString CallerDataDirectory(const QString &home);

// "<data>/ovpn/config": the only place working directories and configuration files may be.
QString CallerConfigDirectory(const QString &dataDirectory);

// Whether resolved (a real path) is base itself or below it.
bool IsInside(const QString &resolved, const QString &base);

// The working directory: absolute, no "..", its real path inside the real config directory.
// On success, resolved holds that real path.
std::optional<LaunchFailure> CheckWorkingDirectory(const QString &workingDirectory,
                                                   const QString &configDirectory, QString *resolved);

// The files a configuration names: each a regular file whose real path (relative paths from the
// resolved working directory, where openvpn runs) is inside the real config directory, owned by
// uid or root and writable by no one else (the configuration file's own rule).
std::optional<QString> CheckConfigFiles(const QList<ConfigFileReference> &files,
                                        const QString &workingDirectory, const QString &configDirectory,
                                        uid_t uid);

// Opens the configuration file (relative to the resolved working directory), checks it (real
// path inside the config directory, a regular file owned by uid or root, writable by nobody
// else, at most 1 MiB, accepted by CheckOpenVpnConfig (openvpn_config_check.h), the files it names accepted
// by CheckConfigFiles) and returns a sealed in-memory copy that survives exec, so openvpn reads exactly what
// was checked.
struct PreparedConfig {
    int fd = -1;
    std::optional<LaunchFailure> failure;
};
PreparedConfig PrepareConfig(const QString &configPath, const QString &workingDirectory,
                             const QString &configDirectory, uid_t uid);

// The --log-append file (relative paths from the resolved working directory): its directory's
// real path either inside the real data directory (the form of older clients) or a directory
// owned by uid that no one else may enter (mode & 077 == 0, the management socket's rule), as the
// client's own state folder is; the file itself, when it exists, a regular file (no symlink). On
// success, resolved holds the absolute path to hand to openvpn.
std::optional<LaunchFailure> CheckLogPath(const QString &logPath, const QString &workingDirectory,
                                          const QString &dataDirectory, uid_t uid, QString *resolved);

// The --management socket: its directory's real path a directory owned by uid that no one else
// may enter (mode & 077 == 0), so no other user can reach the socket or put one there first. On
// success, resolved holds the path to hand to openvpn (the real directory and the name).
std::optional<LaunchFailure> CheckManagementSocket(const QString &socketPath, uid_t uid, QString *resolved);
