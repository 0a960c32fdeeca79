// Implementation of command_server.h.
#include "service/command_server.h"

#include "common/log_text.h"
#include "service/http_guard.h"

#include <algorithm>

#include <malloc.h>

namespace {
// Qt reads no more than this from a socket before its buffer is taken, so a client that sends
// faster than the service answers waits in the kernel's buffers, not in the service's memory.
constexpr qint64 ReadBufferBytes = 16 * 1024;
// A connection being closed has this long to take its last replies before it is cut.
constexpr int CloseGraceMs = 10000;
// The accept queue holds at least this many connections (Qt's own default).
constexpr int MinimumBacklog = 50;
// After an accept error (no descriptor left) accepting resumes this much later.
constexpr int AcceptRetryMs = 200;
// Free heap goes back to the kernel at most this often while connections end.
constexpr int TrimIntervalMs = 1000;

// "address:port (uid N)" as the log names a peer.
QString peerDescription(const QString &address, quint16 port, const tCommandPeer &peer)
{
    return QStringLiteral("%1:%2 (uid %3)")
        .arg(address)
        .arg(port)
        .arg(peer.uid < 0 ? QStringLiteral("unknown") : QString::number(peer.uid));
}
} // namespace

CommandServer::CommandServer(LineProcessor processor, Logger logger, PeerLookup lookup, QObject *parent)
    : QObject(parent)
    , m_processor(std::move(processor))
    , m_logger(std::move(logger))
    , m_lookup(std::move(lookup))
{
    connect(&m_server, &QTcpServer::newConnection, this, &CommandServer::CMDIfClientConnect);
    // Qt stops accepting for good when accept(2) fails for other than a passing reason (EMFILE:
    // no descriptor left). The service logs it and accepts again shortly, or as soon as a
    // connection has ended; meanwhile new connections wait in the kernel's queue.
    m_acceptRetry.setSingleShot(true);
    m_acceptRetry.setInterval(AcceptRetryMs);
    connect(&m_acceptRetry, &QTimer::timeout, this, [this] { m_server.resumeAccepting(); });
    connect(&m_server, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        // Logged once until a connection is accepted again.
        if (!m_acceptFailing)
            m_logger(QStringLiteral("[telnet], cannot accept a connection (%1 open): %2")
                         .arg(m_connections.size())
                         .arg(m_server.errorString()));
        m_acceptFailing = true;
        m_server.pauseAccepting();
        m_acceptRetry.start();
    });
    // Each connection's buffers are freed when it ends, but the allocator keeps freed pages: after
    // a burst of connections the service would hold its peak for good. It hands them back a
    // moment after connections have ended (at most once a second, a few milliseconds each).
    m_trim.setSingleShot(true);
    m_trim.setInterval(TrimIntervalMs);
    connect(&m_trim, &QTimer::timeout, this, [] { ::malloc_trim(0); });
}

CommandServer::~CommandServer()
{
    for (auto &c : m_connections) {
        c->socket->disconnect(this);
        c->socket->abort();
        delete c->socket;
    }
}

bool CommandServer::listen(const QHostAddress &address, quint16 port)
{
    // Connections that come while the event thread is busy wait in the kernel's accept queue.
    // When a burst of connects overruns it, the kernel answers with SYN cookies and drops the
    // handshake's last ACK: the client's connect succeeds, but the service never learns of the
    // connection, and a client waiting for the banner waits for ever. The queue is therefore as
    // long as the service's connection limit (the kernel caps it at net.core.somaxconn).
    m_server.setListenBacklogSize(qMax(MinimumBacklog, m_limits.total));
    return m_server.listen(address, port);
}

void CommandServer::close()
{
    m_server.close();
}

QList<tCommandConnection> CommandServer::connectionsNewestFirst() const
{
    QList<tCommandConnection> list;
    for (auto it = m_connections.rbegin(); it != m_connections.rend(); ++it)
        list.append((*it)->info);
    return list;
}

CommandServer::Connection *CommandServer::connectionWithId(quint64 id) const
{
    for (const auto &c : m_connections)
        if (c->peer.connectionId == id)
            return c.get();
    return nullptr;
}

bool CommandServer::isOpen(quint64 connectionId) const
{
    const Connection *c = connectionWithId(connectionId);
    return c && !c->closing;
}

bool CommandServer::deliverDeferred(quint64 connectionId, const QByteArray &reply)
{
    Connection *c = connectionWithId(connectionId);
    if (!c || c->closing || !c->awaiting)
        return false;
    c->awaiting = false;
    c->socket->write(reply);
    runWaitingLines(c);
    return true;
}

QString CommandServer::peerText(const Connection *c) const
{
    return peerDescription(c->info.peerAddress, c->info.peerPort, c->peer);
}

void CommandServer::CMDIfClientConnect()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        m_acceptFailing = false;
        tCommandPeer peer = m_lookup(*socket);
        peer.connectionId = m_nextConnectionId++;
        if (!admit(socket, peer)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto c = std::make_unique<Connection>();
        c->socket = socket;
        c->peer = peer;
        c->info.peerAddress = socket->peerAddress().toString();
        c->info.peerPort = socket->peerPort();
        c->info.ConnectTime = QDateTime::currentDateTime();
        Connection *raw = c.get();
        m_connections.push_back(std::move(c));
        m_lastClient = socket;
        socket->setReadBufferSize(ReadBufferBytes);
        connect(socket, &QTcpSocket::readyRead, this, [this, raw] { CMDIfDataAvailable(raw); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, raw] {
            if (!raw->closing && !raw->awaiting && !repliesBacklogged(raw))
                runWaitingLines(raw);
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { forget(socket); });
        // The client holds its connection through a whole session without a line; only peers
        // that may not change the system are cut when idle.
        if (!peer.mayChangeSystem && m_limits.idleSeconds > 0) {
            raw->idle.setSingleShot(true);
            raw->idle.setInterval(m_limits.idleSeconds * 1000);
            connect(&raw->idle, &QTimer::timeout, this, [this, raw] { closeIdle(raw); });
            raw->idle.start();
        }
        socket->write(BannerLine);
    }
}

bool CommandServer::admit(QTcpSocket *socket, const tCommandPeer &peer)
{
    const QString who = peerDescription(socket->peerAddress().toString(), socket->peerPort(), peer);
    if (peer.uid != 0) {
        const auto sameUid = std::count_if(m_connections.begin(), m_connections.end(),
                                           [&](const auto &c) { return c->peer.uid == peer.uid; });
        if (sameUid >= m_limits.perUid) {
            m_logger(QStringLiteral("[telnet], connection from %1 refused: %2 connections of this uid are "
                                    "open already")
                         .arg(who)
                         .arg(sameUid));
            return false;
        }
    }
    if (qsizetype(m_connections.size()) < m_limits.total)
        return true;
    // Full: the client of a technician still gets in, in place of the oldest connection of a
    // peer that may not change the system.
    if (peer.mayChangeSystem) {
        const auto victim = std::find_if(m_connections.begin(), m_connections.end(),
                                         [](const auto &c) { return !c->peer.mayChangeSystem; });
        if (victim != m_connections.end()) {
            Connection *v = victim->get();
            m_logger(QStringLiteral("[telnet], connection from %1 closed to make room for %2 (%3 connections "
                                    "open)")
                         .arg(peerText(v), who)
                         .arg(m_connections.size()));
            v->socket->abort(); // forgets it
            return true;
        }
    }
    m_logger(QStringLiteral("[telnet], connection from %1 refused: %2 connections are open already")
                 .arg(who)
                 .arg(m_connections.size()));
    return false;
}

bool CommandServer::repliesBacklogged(const Connection *c) const
{
    return c->socket->bytesToWrite() > m_limits.unsentReplyBytes;
}

void CommandServer::CMDIfDataAvailable(Connection *c)
{
    if (c->closing) {
        c->socket->readAll();
        return;
    }
    // While replies wait to be taken (or a reply is still being made), nothing more is read:
    // what the client sends stays in the kernel's buffers and the client's writes block.
    if (c->awaiting || !c->waiting.isEmpty() || repliesBacklogged(c))
        return;
    QList<QByteArray> lines;
    const LineReader::Status status = c->reader.feed(c->socket->readAll(), lines);
    if (!lines.isEmpty() && c->idle.isActive())
        c->idle.start();
    // No line of a connection that speaks HTTP runs, not even one read before its request line.
    const qsizetype http = FirstHttpLine(lines);
    if (http >= 0) {
        refuseHttp(c, lines.at(http));
        return;
    }
    c->waiting = std::move(lines);
    c->overlong = status == LineReader::Status::LimitExceeded;
    runWaitingLines(c);
}

void CommandServer::runWaitingLines(Connection *c)
{
    while (!c->waiting.isEmpty()) {
        if (repliesBacklogged(c))
            return; // resumed when the socket has written enough
        const QByteArray line = c->waiting.takeFirst();
        c->RcvdLine = line;
        const tDispatchResult r = m_processor(line, c->peer);
        if (r.deferred) {
            // The lines after it run once its reply has been delivered, so the replies keep
            // the order of the lines.
            c->awaiting = true;
            return;
        }
        if (!r.reply.isEmpty())
            c->socket->write(r.reply);
        if (r.closeConnection) {
            c->waiting.clear();
            closeAfterSending(c);
            return; // what followed "exit" is not for this connection any more
        }
    }
    // The lines before an overlong one have been answered; the connection ends there.
    if (c->overlong) {
        ClientLineLimitExceeded(c);
        return;
    }
    // Data that arrived while reading was paused is still in the socket's buffer.
    if (!c->closing && c->socket->bytesAvailable() > 0)
        CMDIfDataAvailable(c);
}

void CommandServer::ClientLineLimitExceeded(Connection *c)
{
    c->reader.clear();
    m_logger(QStringLiteral("[telnet], line longer than %1 bytes from %2:%3, connection closed")
                 .arg(LineReader::LineLimit)
                 .arg(c->info.peerAddress)
                 .arg(c->info.peerPort));
    closeAfterSending(c);
}

void CommandServer::refuseHttp(Connection *c, const QByteArray &line)
{
    c->reader.clear();
    c->waiting.clear();
    m_logger(QStringLiteral("[telnet], HTTP from %1 refused, connection closed: %2")
                 .arg(peerText(c), LogEscaped(QString::fromLocal8Bit(line.left(200)))));
    closeAfterSending(c);
}

void CommandServer::closeIdle(Connection *c)
{
    m_logger(QStringLiteral("[telnet], connection from %1 closed after %2 s without a line")
                 .arg(peerText(c))
                 .arg(m_limits.idleSeconds));
    c->closing = true;
    c->socket->abort(); // forgets it
}

void CommandServer::closeAfterSending(Connection *c)
{
    c->closing = true;
    c->idle.stop();
    // Replies already written still go out; the socket closes when they have, or is cut when the
    // client does not take them.
    QTimer::singleShot(CloseGraceMs, c->socket, [socket = c->socket] { socket->abort(); });
    c->socket->disconnectFromHost();
}

void CommandServer::forget(QTcpSocket *socket)
{
    const auto it = std::find_if(m_connections.begin(), m_connections.end(),
                                 [socket](const auto &c) { return c->socket == socket; });
    if (it == m_connections.end())
        return;
    socket->disconnect(this);
    // The connection may be forgotten from inside one of its own signals (its idle timer):
    // it goes when the event loop is back.
    Connection *gone = it->release();
    gone->closing = true;
    gone->idle.stop();
    m_connections.erase(it);
    // A descriptor is free again: a server that stopped accepting for want of one goes on.
    m_server.resumeAccepting();
    if (!m_trim.isActive())
        m_trim.start();
    if (m_closed)
        m_closed(gone->peer);
    QMetaObject::invokeMethod(
        this, [gone] { delete gone; }, Qt::QueuedConnection);
    socket->deleteLater();
}
