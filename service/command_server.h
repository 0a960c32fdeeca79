// The TCP server of the command interface: accepts connections on one event thread, greets each
// with the banner, frames its input into lines and hands every line to a processor whose reply it
// sends back. It also keeps the interface usable for the client whatever other local programs
// do: it learns each peer's uid from the kernel, bounds the connections per uid and in total,
// closes idle connections of peers that may not change the system, closes connections that
// speak HTTP before a line of them runs, and stops reading from a connection while its unsent
// replies exceed a bound.
#pragma once

#include "service/command_dispatch.h"
#include "service/line_reader.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <memory>

struct tCommandServerLimits {
    int perUid = 16;                     // connections of one uid (root is bounded by `total` only)
    int total = 256;                     // all connections
    int idleSeconds = 600;               // without a line, for peers that may not change the system; 0: never
    qint64 unsentReplyBytes = 64 * 1024; // reading pauses above this, resumes when drained
};

class CommandServer : public QObject
{
    Q_OBJECT
public:
    using LineProcessor = std::function<tDispatchResult(const QByteArray &line, const tCommandPeer &peer)>;
    using Logger = std::function<void(const QString &)>;
    // The peer's identity for a new connection (uid from the kernel, the command-group rule).
    using PeerLookup = std::function<tCommandPeer(const QTcpSocket &socket)>;

    CommandServer(LineProcessor processor, Logger logger, PeerLookup lookup, QObject *parent = nullptr);
    ~CommandServer() override;

    // Told about every connection that has gone, with the identity its lines ran under.
    using ClosedHandler = std::function<void(const tCommandPeer &peer)>;
    void setClosedHandler(ClosedHandler handler) { m_closed = std::move(handler); }

    void setLimits(const tCommandServerLimits &limits) { m_limits = limits; }
    const tCommandServerLimits &limits() const { return m_limits; }

    bool listen(const QHostAddress &address, quint16 port);
    void close(); // stops listening; open connections stay
    bool isListening() const { return m_server.isListening(); }
    QString errorString() const { return m_server.errorString(); }
    quint16 serverPort() const { return m_server.serverPort(); }

    QList<tCommandConnection> connectionsNewestFirst() const;

    // The reply to a line whose processing answered `deferred`: sent, then the connection's
    // next lines run. False when the connection has gone meanwhile (nothing is sent).
    bool deliverDeferred(quint64 connectionId, const QByteArray &reply);
    bool isOpen(quint64 connectionId) const;
    // The most recently accepted connection (null once it has gone).
    QTcpSocket *lastClient() const { return m_lastClient; }

private:
    struct Connection {
        QTcpSocket *socket = nullptr;
        LineReader reader;
        tCommandConnection info;
        tCommandPeer peer;
        QByteArray RcvdLine;
        QList<QByteArray> waiting; // received lines not run yet (reading is paused)
        QTimer idle;
        bool overlong = false; // the last read ended in a line over the limit
        bool closing = false;
        bool awaiting = false; // a line's reply comes later; the next lines wait for it
    };

    void CMDIfClientConnect();
    bool admit(QTcpSocket *socket, const tCommandPeer &peer);
    void CMDIfDataAvailable(Connection *c);
    void runWaitingLines(Connection *c);
    bool repliesBacklogged(const Connection *c) const;
    void ClientLineLimitExceeded(Connection *c);
    void refuseHttp(Connection *c, const QByteArray &line);
    void closeIdle(Connection *c);
    void closeAfterSending(Connection *c);
    void forget(QTcpSocket *socket);
    QString peerText(const Connection *c) const;
    Connection *connectionWithId(quint64 id) const;

    QTcpServer m_server;
    LineProcessor m_processor;
    Logger m_logger;
    PeerLookup m_lookup;
    tCommandServerLimits m_limits;
    std::vector<std::unique_ptr<Connection>> m_connections; // in accept order
    QTimer m_trim;
    QTimer m_acceptRetry;
    bool m_acceptFailing = false;
    QPointer<QTcpSocket> m_lastClient;
    ClosedHandler m_closed;
    quint64 m_nextConnectionId = 1;
};
