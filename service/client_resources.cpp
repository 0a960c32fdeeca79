// Implementation of client_resources.h.
#include "service/client_resources.h"

#include <QFile>

#include <algorithm>

namespace {
// Keeps a ledger of what each client changed and gives it back once that client has gone. The
// noting methods run after a command has done its work; they find the caller's entry through
// ownerOf, so a record belongs to a client process rather than to one connection. A closed
// connection starts the shared timer, whose check takes out the owners that have ended and hands
// them to giveBack, which works through the supplied actions. The list of owners is the one state
// they all share, and a resource used by another listed owner can outlive its first user.
const QString Tag = QStringLiteral("[cleanup], ");

QString targetText(const tUsbIpTarget &t)
{
    return QStringLiteral("%1 %2 %3").arg(t.ip).arg(t.port).arg(t.busId);
}

} // namespace

ClientResources::ClientResources(Actions actions, QObject *parent)
    : QObject(parent)
    , m_actions(std::move(actions))
{
    m_timer.setInterval(CheckIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &ClientResources::check);
}

// Goes from the cheapest test to the dearest: the connection id, the known processes, then a
// search of /proc. The reference points into m_owners, so use it before anything adds or removes
// an owner.
ClientResources::Owner &ClientResources::ownerOf(const tCommandPeer &peer)
{
    for (Owner &o : m_owners)
        if (o.openConnections.contains(peer.connectionId))
            return o;
    // The first command of this connection that changes the system: whose is it? Most often a
    // client known already (a new connection of it), so those are asked before all of /proc.
    const uid_t uid = peer.uid >= 0 ? uid_t(peer.uid) : uid_t(-1);
    // Without an inode or a uid no process can be looked up, and the connection becomes an owner
    // of its own.
    if (peer.socketInode != 0 && peer.uid >= 0)
        for (Owner &o : m_owners)
            if (o.process && o.uid == peer.uid && !o.process->gone() &&
                ProcessHoldsSocket(o.process->process().pid, peer.socketInode, uid)) {
                o.openConnections.append(peer.connectionId);
                return o;
            }
    const std::shared_ptr<ProcessWatch> process =
        peer.socketInode != 0 && peer.uid >= 0 ? WatchSocketOwner(peer.socketInode, uid) : nullptr;
    // Compares pid and start time but not the uid, so a process already listed under another uid
    // is still joined to its entry.
    if (process)
        for (Owner &o : m_owners)
            if (o.process && o.process->process() == process->process()) {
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
                            .arg(process ? QStringLiteral("process %1").arg(process->process().pid)
                                         : QStringLiteral("no process found: it owns what it changes")));
    return m_owners.last();
}

QString ClientResources::describe(const Owner &owner) const
{
    return owner.process
               ? QStringLiteral("client process %1 (uid %2)").arg(owner.process->process().pid).arg(owner.uid)
               : QStringLiteral("client connection (uid %1)").arg(owner.uid);
}

void ClientResources::routeCommandRan(const tCommandPeer &peer, const QStringList &ipArguments, int exitCode)
{
    if (ipArguments.size() != 5)
        return;
    const Route route{ipArguments.at(2), ipArguments.at(4)};
    const bool add = ipArguments.at(1) == QLatin1String("add");
    // Destination and gateway must both match: a failed add through another gateway does not count
    // as known.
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
    // Clearing every owner first leaves the mark with one owner at most, and with none when the
    // start failed.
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
    // The earlier noter's undo is dropped without being run; only the latest one is kept.
    changeUndone(what);
    ownerOf(peer).changes.append({what, std::move(undo)});
}

void ClientResources::changeUndone(const QString &what)
{
    for (Owner &o : m_owners)
        o.changes.removeIf([&](const auto &change) { return change.first == what; });
}

bool ClientResources::usesRoute(const tCommandPeer &peer, const QString &destination)
{
    // May create an empty owner for a connection not seen before; check drops it after the
    // connection closes.
    const Owner &owner = ownerOf(peer);
    return std::any_of(owner.routes.cbegin(), owner.routes.cend(),
                       [&](const Route &r) { return r.destination == destination; });
}

void ClientResources::connectionClosed(const tCommandPeer &peer)
{
    for (Owner &o : m_owners)
        if (o.openConnections.removeAll(peer.connectionId) > 0) {
            // Restarted at each close, so the grace counts from the latest one.
            o.lastClosed.start();
            scheduleCheck();
        }
}

void ClientResources::scheduleCheck()
{
    // Starting an active QTimer again would begin its interval anew, and frequent closes could put
    // the check off.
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
        // With no process to watch, the end of the connection and the grace are enough.
        const bool gone = !o.process || o.process->gone();
        // A close 300 ms after a tick has waited only 200 ms at the next, so it is looked at again
        // at about 700 ms.
        if (!graceOver || !gone) {
            watching = true;
            ++i;
            continue;
        }
        // Taken out of the list first, so that giveBack finds only other users of a route. The
        // index stays, as the next owner has moved into this place.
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
        // If two owners of one route end in the same pass, the first finds the second still listed
        // and keeps the route; the second then deletes it.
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
