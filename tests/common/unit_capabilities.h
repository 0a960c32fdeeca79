// The capability bounding set a systemd unit file of the package names, for the tests that run a
// program of it under that set exactly as its unit would.
#pragma once

#include <QFile>
#include <QStringList>

// The capabilities the unit's CapabilityBoundingSet= names ("CAP_NET_ADMIN", …); `unitFile` is
// relative to the source tree ($VELMORA_SOURCE_DIR), e.g. "packaging/orvaneserv.service.in".
inline QStringList UnitCapabilities(const QString &unitFile)
{
    QFile unit(qEnvironmentVariable("VELMORA_SOURCE_DIR") + QLatin1Char('/') + unitFile);
    if (!unit.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : unit.readAll().split('\n'))
        if (line.startsWith("CapabilityBoundingSet="))
            return QString::fromLatin1(line.mid(22)).split(u' ', Qt::SkipEmptyParts);
    return {};
}

// The kernel's number of a capability name, as in CapBnd of /proc/<pid>/status; -1 if unknown.
inline int CapabilityNumber(const QString &name)
{
    static const QStringList names = {"CAP_CHOWN",           "CAP_DAC_OVERRIDE",     "CAP_DAC_READ_SEARCH",
                                      "CAP_FOWNER",          "CAP_FSETID",           "CAP_KILL",
                                      "CAP_SETGID",          "CAP_SETUID",           "CAP_SETPCAP",
                                      "CAP_LINUX_IMMUTABLE", "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST",
                                      "CAP_NET_ADMIN",       "CAP_NET_RAW",          "CAP_IPC_LOCK",
                                      "CAP_IPC_OWNER",       "CAP_SYS_MODULE",       "CAP_SYS_RAWIO",
                                      "CAP_SYS_CHROOT",      "CAP_SYS_PTRACE"};
    return int(names.indexOf(name));
}
