// Moves the test process into network and mount namespaces of its own (root only), with that
// namespace's sysfs, and builds a known set of links, addresses, routes and neighbours there.
#pragma once

#include <QDebug>
#include <QProcess>
#include <QString>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace NetinfoNamespace {
inline bool run(const QString &command)
{
    QProcess process;
    process.start(QStringLiteral("sh"), {QStringLiteral("-c"), command});
    if (!process.waitForFinished(10000))
        return false;
    if (process.exitCode() != 0)
        qWarning().noquote() << command << process.readAllStandardError();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Empty when the namespaces are entered ("skip" reason otherwise); failed lists what could not be built.
inline QString enter()
{
    if (::geteuid() != 0)
        return QStringLiteral("needs root for a private network namespace");
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return QStringLiteral("unshare(CLONE_NEWNET | CLONE_NEWNS) failed");
    return QString();
}

// vm0 (02:00:00:00:19:01) and its veth peer vm1, 192.0.2.10/24 and 2001:db8:19::10/64 on vm0,
// routes 198.51.100.0/24 via 192.0.2.1 metric 7, 203.0.113.0/24 over two next hops and
// 2001:db8::/32 via 2001:db8:19::1 metric 9, neighbours 192.0.2.1 (permanent) and 2001:db8:19::1 (stale).
inline bool buildKnownSet()
{
    // sysfs shows the links of the namespace that mounted it: mount our own, privately.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
        return false;
    const char *const commands[] = {
        "ip link set lo up",
        "ip link add vm0 address 02:00:00:00:19:01 type veth peer name vm1 address 02:00:00:00:19:02",
        "ip link set vm0 up && ip link set vm1 up",
        "ip addr add 192.0.2.10/24 dev vm0",
        "ip -6 addr add 2001:db8:19::10/64 dev vm0 nodad",
        "ip route add 198.51.100.0/24 via 192.0.2.1 dev vm0 metric 7",
        "ip route add 203.0.113.0/24 nexthop via 192.0.2.2 dev vm0 nexthop via 192.0.2.3 dev vm0",
        "ip -6 route add 2001:db8::/32 via 2001:db8:19::1 dev vm0 metric 9",
        "ip neigh add 192.0.2.1 lladdr 02:00:00:00:19:aa dev vm0 nud permanent",
        "ip -6 neigh add 2001:db8:19::1 lladdr 02:00:00:00:19:bb dev vm0 nud stale",
    };
    for (const char *command : commands)
        if (!run(QString::fromLatin1(command)))
            return false;
    return true;
}
} // namespace NetinfoNamespace
