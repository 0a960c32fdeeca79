// Implementation of command_server.h.
#include "service/command_server.h"

#include <algorithm>

CommandServer::CommandServer(LineProcessor processor, Logger logger, QObject *parent)
    : QObject(parent)
    , m_processor(std::move(processor))
    , m_logger(std::move(logger))
{
    connect(&m_server, &QTcpServer::newConnection, this, &CommandServer::CMDIfClientConnect);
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

void CommandServer::CMDIfClientConnect()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        auto c = std::make_unique<Connection>();
        c->socket = socket;
        c->info.peerAddress = socket->peerAddress().toString();
        c->info.peerPort = socket->peerPort();
        c->info.ConnectTime = QDateTime::currentDateTime();
        Connection *raw = c.get();
        m_connections.push_back(std::move(c));
        m_lastClient = socket;
        connect(socket, &QTcpSocket::readyRead, this, [this, raw] { CMDIfDataAvailable(raw); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { forget(socket); });
        socket->write(BannerLine);
    }
}

void CommandServer::CMDIfDataAvailable(Connection *c)
{
    if (c->closing) {
        c->socket->readAll();
        return;
    }
    QList<QByteArray> lines;
    const LineReader::Status status = c->reader.feed(c->socket->readAll(), lines);
    for (const QByteArray &line : lines) {
        c->RcvdLine = line;
        const tDispatchResult r = m_processor(line);
        if (!r.reply.isEmpty())
            c->socket->write(r.reply);
        if (r.closeConnection) {
            closeAfterSending(c);
            return; // what followed "exit" is not for this connection any more
        }
    }
    if (status == LineReader::Status::LimitExceeded)
        ClientLineLimitExceeded(c);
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

void CommandServer::closeAfterSending(Connection *c)
{
    c->closing = true;
    // Replies already written still go out; the socket closes when they have.
    c->socket->disconnectFromHost();
}

void CommandServer::forget(QTcpSocket *socket)
{
    const auto it = std::find_if(m_connections.begin(), m_connections.end(),
                                 [socket](const auto &c) { return c->socket == socket; });
    if (it == m_connections.end())
        return;
    m_connections.erase(it);
    socket->deleteLater();
}
