// What each client process changed through the command interface, so that nothing stays behind
// when it goes: the routes it added, the bridge it started and the remote USB devices it
// attached. The owner is the process that holds the client's socket (found from the socket's
// inode in /proc with the socket owner's own rights, client_process.h), held by a pidfd so a
// recycled pid is never taken for it. A client
// that reconnects keeps what it added; once none of its connections is open and the process
// itself is gone, the service deletes its routes (those it added and nobody else uses),
// stops its bridge and detaches its devices, one log line each. Where the owning process cannot
// be found, the connection itself is the owner. Other changes (the DNS of a link) are noted
// with how to undo them and given back the same way.
#pragma once

#include "service/client_process.h"
#include "service/command_dispatch.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

class ClientResources : public QObject
{
    Q_OBJECT
public:
    // What the service does to give a resource back; each returns a text for the log line.
    struct Actions {
        std::function<void(const QString &)> log;
        std::function<QString(const QStringList &ipArguments)> deleteRoute; // {"route","del",NET/P,"via",GW}
        std::function<QString()> stopBridge;
        std::function<QString(const tUsbIpTarget &)> detachUsb;
    };

    explicit ClientResources(Actions actions, QObject *parent = nullptr);

    // After a valid route line has run to its end (`ipArguments` as IpRouteArguments gives them).
    void routeCommandRan(const tCommandPeer &peer, const QStringList &ipArguments, int exitCode);
    // After "l2ovl3_start" (any result: a running bridge is stopped first) and "l2ovl3_stop".
    void bridgeStarted(const tCommandPeer &peer, bool running);
    void bridgeStopped();
    void usbAttached(const tCommandPeer &peer, const tUsbIpTarget &target);
    void usbDetached(const tUsbIpTarget &target);
    // Any other change a client made that the service undoes when the client is gone (DNS of a
    // link): `what` names it in the log and is its key (noted again, by anyone, it is the same
    // change, now the latest noter's); `undo` gives it back and returns a text for the log line.
    void changeMade(const tCommandPeer &peer, const QString &what, std::function<QString()> undo);
    void changeUndone(const QString &what);
    void connectionClosed(const tCommandPeer &peer);
    // Whether the caller's client added (or uses) the route to `destination` (NET/PREFIX).
    bool usesRoute(const tCommandPeer &peer, const QString &destination);

    // How long after its last connection closed an owner is first looked at, and then how often.
    static constexpr int CheckIntervalMs = 500;

private:
    struct Route {
        QString destination; // NET/PREFIX
        QString gateway;
        bool operator==(const Route &) const = default;
    };
    struct Owner {
        std::shared_ptr<ProcessWatch> process; // none: the connection below alone owns
        qint64 uid = -1;
        QList<quint64> openConnections;
        QList<Route> routes;
        bool bridge = false;
        QList<tUsbIpTarget> usb;
        QList<std::pair<QString, std::function<QString()>>> changes; // changeMade
        QElapsedTimer lastClosed; // valid once a connection of it has closed
        bool holdsSomething() const
        {
            return !routes.isEmpty() || bridge || !usb.isEmpty() || !changes.isEmpty();
        }
    };

    Owner &ownerOf(const tCommandPeer &peer);
    QString describe(const Owner &owner) const;
    void check();
    void giveBack(Owner &owner);
    void scheduleCheck();

    Actions m_actions;
    QList<Owner> m_owners;
    QTimer m_timer;
};
