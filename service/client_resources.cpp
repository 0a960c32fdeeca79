// Implementation of client_resources.h.
#include "service/client_resources.h"

#include "platform/services/process_probe.h"

#include <QFile>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

namespace {
const QString Tag = QStringLiteral("[cleanup], ");

QString targetText(const tUsbIpTarget &t)
{
    return QStringLiteral("%1 %2 %3").arg(t.ip).arg(t.port).arg(t.busId);
}

bool allDigits(const char *name)
{
    if (*name == '\0')
        return false;
    for (; *name; ++name)
        if (*name < '0' || *name > '9')
            return false;
    return true;
}
} // namespace

bool ProcessHoldsSocket(pid_t pid, quint64 inode)
{
    const QByteArray wanted = "socket:[" + QByteArray::number(inode) + ']';
    const QByteArray fdDir = "/proc/" + QByteArray::number(pid) + "/fd";
    DIR *fds = ::opendir(fdDir.constData());
    if (!fds)
        return false; // gone meanwhile, or not readable
    bool holds = false;
    while (const dirent *fd = ::readdir(fds)) {
        if (!allDigits(fd->d_name))
            continue;
        char target[64] = {};
        const QByteArray link = fdDir + '/' + fd->d_name;
        const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
        if (n == wanted.size() && std::memcmp(target, wanted.constData(), size_t(n)) == 0) {
            holds = true;
            break;
        }
    }
    ::closedir(fds);
    return holds;
}

std::optional<tClientProcess> SocketOwnerProcess(quint64 inode)
{
    if (inode == 0)
        return std::nullopt;
    std::optional<tClientProcess> found;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return std::nullopt;
    while (const dirent *entry = ::readdir(proc)) {
        if (!allDigits(entry->d_name))
            continue;
        const pid_t pid = pid_t(std::atol(entry->d_name));
        if (!ProcessHoldsSocket(pid, inode))
            continue;
        const auto start = ProcessStartTime(pid);
        if (start && (!found || *start < found->startTime))
            found = tClientProcess{pid, *start};
    }
    ::closedir(proc);
    return found;
}

ClientResources::ClientResources(Actions actions, QObject *parent)
    : QObject(parent)
    , m_actions(std::move(actions))
{
    m_timer.setInterval(CheckIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &ClientResources::check);
}

ClientResources::Owner &ClientResources::ownerOf(const tCommandPeer &peer)
{
    for (Owner &o : m_owners)
        if (o.openConnections.contains(peer.connectionId))
            return o;
    // The first command of this connection that changes the system: whose is it? Most often a
    // client known already (a new connection of it), so those are asked before all of /proc.
    std::optional<tClientProcess> process;
    for (const Owner &o : std::as_const(m_owners))
        if (!process && o.process && peer.socketInode != 0 &&
            ProcessHoldsSocket(o.process->pid, peer.socketInode) &&
            ProcessStartTime(o.process->pid) == o.process->startTime)
            process = o.process;
    if (!process)
        process = SocketOwnerProcess(peer.socketInode);
    if (process)
        for (Owner &o : m_owners)
            if (o.process == process) {
                o.openConnections.append(peer.connectionId);
                return o;
            }
    Owner owner;
    owner.process = process;
    owner.uid = peer.uid;
    owner.openConnections.append(peer.connectionId);
    m_owners.append(owner);
    m_actions.log(Tag + QStringLiteral("connection %1 (uid %2) belongs to %3")
                            .arg(peer.connectionId)
                            .arg(peer.uid)
                            .arg(process ? QStringLiteral("process %1").arg(process->pid)
                                         : QStringLiteral("no process found: it owns what it changes")));
    return m_owners.last();
}

QString ClientResources::describe(const Owner &owner) const
{
    return owner.process ? QStringLiteral("client process %1 (uid %2)").arg(owner.process->pid).arg(owner.uid)
                         : QStringLiteral("client connection (uid %1)").arg(owner.uid);
}

void ClientResources::routeCommandRan(const tCommandPeer &peer, const QStringList &ipArguments, int exitCode)
{
    if (ipArguments.size() != 5)
        return;
    const Route route{ipArguments.at(2), ipArguments.at(4)};
    const bool add = ipArguments.at(1) == QLatin1String("add");
    const bool known = std::any_of(m_owners.cbegin(), m_owners.cend(),
                                   [&](const Owner &o) { return o.routes.contains(route); });
    if (!add || exitCode == 0) {
        // Deleted (or found missing): forgotten. Newly added: whoever had it before lost it
        // meanwhile, so the route is this client's alone.
        for (Owner &o : m_owners)
            o.routes.removeAll(route);
    }
    if (!add || (exitCode != 0 && !known))
        return; // a failed add of a route nobody here added is not this client's
    // Added, or already there because another client added it: used by this one as well,
    // so it stays until the last of them has gone.
    Owner &owner = ownerOf(peer);
    if (!owner.routes.contains(route))
        owner.routes.append(route);
}

void ClientResources::bridgeStarted(const tCommandPeer &peer, bool running)
{
    bridgeStopped();
    if (running)
        ownerOf(peer).bridge = true;
}

void ClientResources::bridgeStopped()
{
    for (Owner &o : m_owners)
        o.bridge = false;
}

void ClientResources::usbAttached(const tCommandPeer &peer, const tUsbIpTarget &target)
{
    usbDetached(target);
    ownerOf(peer).usb.append(target);
}

void ClientResources::usbDetached(const tUsbIpTarget &target)
{
    for (Owner &o : m_owners)
        o.usb.removeAll(target);
}

void ClientResources::changeMade(const tCommandPeer &peer, const QString &what, std::function<QString()> undo)
{
    changeUndone(what);
    ownerOf(peer).changes.append({what, std::move(undo)});
}

void ClientResources::changeUndone(const QString &what)
{
    for (Owner &o : m_owners)
        o.changes.removeIf([&](const auto &change) { return change.first == what; });
}

void ClientResources::connectionClosed(const tCommandPeer &peer)
{
    for (Owner &o : m_owners)
        if (o.openConnections.removeAll(peer.connectionId) > 0) {
            o.lastClosed.start();
            scheduleCheck();
        }
}

void ClientResources::scheduleCheck()
{
    if (!m_timer.isActive())
        m_timer.start();
}

void ClientResources::check()
{
    bool watching = false;
    for (qsizetype i = 0; i < m_owners.size();) {
        Owner &o = m_owners[i];
        if (!o.openConnections.isEmpty()) {
            ++i;
            continue;
        }
        if (!o.holdsSomething()) {
            m_owners.removeAt(i);
            continue;
        }
        // A short grace after the last connection closed; a process that is still there keeps
        // everything (the client reconnects after a reset).
        const bool graceOver = o.lastClosed.isValid() && o.lastClosed.elapsed() >= CheckIntervalMs;
        const bool gone = !o.process || ProcessStartTime(o.process->pid) != o.process->startTime;
        if (!graceOver || !gone) {
            watching = true;
            ++i;
            continue;
        }
        Owner owner = m_owners.takeAt(i);
        giveBack(owner);
    }
    if (!watching)
        m_timer.stop();
}

void ClientResources::giveBack(Owner &owner)
{
    const QString who = describe(owner) + QStringLiteral(" is gone: ");
    for (const Route &route : std::as_const(owner.routes)) {
        const auto user = std::find_if(m_owners.cbegin(), m_owners.cend(),
                                       [&](const Owner &o) { return o.routes.contains(route); });
        const QString text = QStringLiteral("route %1 via %2").arg(route.destination, route.gateway);
        if (user != m_owners.cend()) {
            m_actions.log(Tag + who + text + QStringLiteral(" kept, ") + describe(*user) +
                          QStringLiteral(" uses it"));
            continue;
        }
        m_actions.log(Tag + who + text + u' ' +
                      m_actions.deleteRoute({QStringLiteral("route"), QStringLiteral("del"),
                                             route.destination, QStringLiteral("via"), route.gateway}));
    }
    if (owner.bridge)
        m_actions.log(Tag + who + QStringLiteral("bridge ") + m_actions.stopBridge());
    for (const tUsbIpTarget &target : std::as_const(owner.usb))
        m_actions.log(Tag + who + QStringLiteral("USB device ") + targetText(target) + u' ' +
                      m_actions.detachUsb(target));
    for (const auto &[what, undo] : std::as_const(owner.changes))
        m_actions.log(Tag + who + what + u' ' + undo());
}
