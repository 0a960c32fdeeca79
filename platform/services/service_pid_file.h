// The files through which a service is known on a machine without systemd: the service program
// announces itself in a pid file, and a start description says how to start it.
//
//   <run dir>/<base>.pid    "<pid>\n<start time>\n" — the process and its start time in clock
//                           ticks after boot (/proc/<pid>/stat field 22), so that a recycled pid
//                           is never taken for the service. A file with the pid alone is
//                           accepted too (the start time then reads as -1).
//   <run dir>/<base>.start  the command: one argument per line, the program first (absolute
//                           path); empty lines are skipped. It is run directly, never by a shell.
//
// <run dir> is $VELMORA_SERVICE_RUN_DIR, else /run/velmora. <base> is the service's unit name
// without ".service" ("orvaneserv", "velmora-ovpn-launcher@Orvane"), so the service name passed
// here is the one the client passes to WinServiceStart and friends.
//
// Both files are acted on only when they are regular files owned by root or by the caller and
// writable by nobody else: their content decides what is started and what is signalled.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

struct ServicePidRecord {
    qint64 pid = 0;
    qint64 startTime = -1; // -1: not recorded
};

class ServicePidFile
{
public:
    static QString runDirectory();
    static QString baseName(const QString &service);
    static QString path(const QString &service);
    static QString startDescriptionPath(const QString &service);

    // For the service program itself: records the calling process (made atomically, mode 0644,
    // the run directory created when missing). False when the file cannot be written.
    static bool write(const QString &service);
    // Removes the pid file when it names the calling process; a file left by another process
    // stays. True when no file of this process remains.
    static bool remove(const QString &service);

    // Registers how the service is started (for installers, the lab and tests).
    static bool writeStartDescription(const QString &service, const QStringList &arguments);

    // The recorded process, when the file is trusted and well formed (pid above 1).
    static std::optional<ServicePidRecord> read(const QString &service);
    // The start command, empty when there is none, it is not trusted, or its program is not absolute.
    static QStringList readStartDescription(const QString &service);
};
