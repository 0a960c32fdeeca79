// The TCP server of the command interface: accepts any number of connections on one event
// thread, greets each with the banner, frames its input into lines and hands every line to a
// processor whose reply it sends back.
#pragma once

#include "service/command_dispatch.h"
#include "service/line_reader.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>

class CommandServer : public QObject
{
    Q_OBJECT
public:
    using LineProcessor = std::function<tDispatchResult(const QByteArray &line)>;
    using Logger = std::function<void(const QString &)>;

    CommandServer(LineProcessor processor, Logger logger, QObject *parent = nullptr);
    ~CommandServer() override;

    bool listen(const QHostAddress &address, quint16 port);
    void close(); // stops listening; open connections stay
    bool isListening() const { return m_server.isListening(); }
    QString errorString() const { return m_server.errorString(); }
    quint16 serverPort() const { return m_server.serverPort(); }

    QList<tCommandConnection> connectionsNewestFirst() const;
    // The most recently accepted connection (null once it has gone).
    QTcpSocket *lastClient() const { return m_lastClient; }

private:
    struct Connection {
        QTcpSocket *socket = nullptr;
        LineReader reader;
        tCommandConnection info;
        QByteArray RcvdLine;
        bool closing = false;
    };

    void CMDIfClientConnect();
    void CMDIfDataAvailable(Connection *c);
    void ClientLineLimitExceeded(Connection *c);
    void closeAfterSending(Connection *c);
    void forget(QTcpSocket *socket);

    QTcpServer m_server;
    LineProcessor m_processor;
    Logger m_logger;
    std::vector<std::unique_ptr<Connection>> m_connections; // in accept order
    QPointer<QTcpSocket> m_lastClient;
};
