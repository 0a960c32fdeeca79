// Puts the test process into a network namespace of its own (root only), with loopback up, so
// that the fixed local port of the service (7800) is the test's alone.
#pragma once

#include <QProcess>
#include <QString>

#include <sched.h>
#include <unistd.h>

// Empty on success, else why not.
inline QString EnterPrivateNetworkNamespace()
{
    if (::geteuid() != 0)
        return QStringLiteral("not root");
    if (::unshare(CLONE_NEWNET) != 0)
        return QStringLiteral("unshare(CLONE_NEWNET) failed");
    if (QProcess::execute(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("set"),
                                                 QStringLiteral("lo"), QStringLiteral("up")}) != 0)
        return QStringLiteral("ip link set lo up failed");
    return QString();
}
