// Loopback servers for the download's own HTTP client: one that answers every GET with bytes
// exactly as given (over TCP or TLS), and an HTTP proxy (CONNECT and absolute addresses) that
// relays to it. Both record what they were asked.
#pragma once

#include <QHash>
#include <QHostAddress>
#include <QPointer>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

struct RawRequest {
    QByteArray line;                       // the request line
    QByteArray target;                     // as sent: a path or a whole address
    QHash<QByteArray, QByteArray> headers; // lower-case names
    int connection = 0;                    // which connection of the server's it came on, from 1
};

// Splits the head at the front of `buffer` off; false while it is incomplete.
inline bool TakeRequestHead(QByteArray &buffer, RawRequest &r)
{
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    buffer.remove(0, end + 4);
    r.line = lines.value(0).trimmed();
    r.target = r.line.split(' ').value(1);
    for (const QByteArray &line : lines.mid(1)) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            r.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    return true;
}

class RawHttp : public QObject
{
public:
    // By path: the whole answer to a GET. HEAD gets an empty 200. Unknown paths get a 404.
    QHash<QByteArray, QByteArray> answers;
    QSet<QByteArray> keepOpen; // paths whose connection stays open after the answer
    QList<RawRequest> requests;
    // The answer to a HEAD, and what the connection does after it.
    QByteArray headAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    bool closeAfterHead = false;
    // A GET on the connection of a HEAD is met by closing that connection, without an answer.
    bool dropGetAfterHead = false;
    int connections = 0;

    explicit RawHttp(const QSslConfiguration *tls = nullptr)
    {
        if (tls) {
            m_ssl.setSslConfiguration(*tls);
            m_server = &m_ssl;
        }
        connect(m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *s = m_server->nextPendingConnection())
                serve(s);
        });
    }
    bool listen() { return m_server->listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return m_server->serverPort(); }
    QByteArray base(const char *scheme = "http", const char *host = "127.0.0.1") const
    {
        return QByteArray(scheme) + "://" + host + ":" + QByteArray::number(port()) + "/";
    }

private:
    void serve(QTcpSocket *socket)
    {
        auto buffer = std::make_shared<QByteArray>();
        const int connection = ++connections;
        auto hadHead = std::make_shared<bool>(false);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, connection, hadHead] {
            buffer->append(socket->readAll());
            RawRequest r;
            if (!TakeRequestHead(*buffer, r))
                return;
            r.connection = connection;
            requests << r;
            if (r.line.startsWith("HEAD ")) {
                *hadHead = true;
                socket->write(headAnswer);
                if (closeAfterHead)
                    socket->disconnectFromHost();
                return;
            }
            if (*hadHead && dropGetAfterHead) {
                socket->disconnectFromHost();
                return;
            }
            QByteArray path = r.target;
            if (path.startsWith("http://")) // through a proxy
                path = path.mid(path.indexOf('/', 7));
            path = path.split('?').first();
            socket->write(answers.value(path, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
            if (!keepOpen.contains(path))
                socket->disconnectFromHost();
        });
    }

    QTcpServer m_tcp;
    QSslServer m_ssl;
    QTcpServer *m_server = &m_tcp;
};

// An HTTP proxy: CONNECT host:port is answered 200 and relayed; a request for a whole address
// is passed on unchanged to that address's host.
class ConnectProxy : public QObject
{
public:
    QList<RawRequest> requests;
    bool listen()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection())
                serve(s);
        });
        return m_server.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    void serve(QTcpSocket *client)
    {
        auto buffer = std::make_shared<QByteArray>();
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QTcpSocket::readyRead, client, [this, client, buffer] {
            if (client->property("relaying").toBool())
                return;
            buffer->append(client->readAll());
            const QByteArray whole = *buffer;
            RawRequest r;
            if (!TakeRequestHead(*buffer, r))
                return;
            requests << r;
            client->setProperty("relaying", true);
            const bool tunnel = r.line.startsWith("CONNECT ");
            const QUrl to =
                tunnel ? QUrl("tcp://" + QString::fromLatin1(r.target)) : QUrl(QString::fromLatin1(r.target));
            auto *upstream = new QTcpSocket(client);
            connect(upstream, &QTcpSocket::connected, client, [client, upstream, tunnel, whole] {
                if (tunnel) {
                    client->write("HTTP/1.1 200 Connection established\r\n\r\n");
                    upstream->write(whole.mid(whole.indexOf("\r\n\r\n") + 4));
                } else {
                    upstream->write(whole);
                }
                connect(client, &QTcpSocket::readyRead, upstream,
                        [client, upstream] { upstream->write(client->readAll()); });
                if (client->bytesAvailable())
                    upstream->write(client->readAll());
            });
            connect(upstream, &QTcpSocket::readyRead, client,
                    [client, upstream] { client->write(upstream->readAll()); });
            connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
            connect(client, &QTcpSocket::disconnected, upstream, [upstream] { upstream->abort(); });
            upstream->connectToHost(QHostAddress(to.host()), quint16(to.port(80)));
        });
    }
    QTcpServer m_server;
};
