// A small HTTP server on 127.0.0.1 for the engine tests of the page bridge: it serves the pages
// a test gives it, records every request with its raw body, answers a basic-authentication
// challenge and offers a download; /moved redirects to /other, /nocontent answers 204.
#pragma once

#include <QHash>
#include <QTcpServer>
#include <QTcpSocket>

struct HttpRequest {
    QByteArray method, path, body, authorization, contentType;
};

// Connections are served from the event loop of the thread that owns the object, so a test must
// let events run while it waits for an answer. An answer closes its connection.
class BridgeHttpServer : public QObject
{
public:
    QList<HttpRequest> requests;
    QHash<QByteArray, QByteArray> pages; // path → HTML
    // The explicit length is needed because the data starts with a zero byte, where a plain C
    // string would end.
    QByteArray download = QByteArray("\x00\x01zel-config\xff", 14);
    QByteArray authorization; // the expected "Basic …" for /auth
    // Paths whose requests are read and recorded but never answered: a load that stays open.
    QList<QByteArray> held;

    // Port 0 lets the system pick a free one; base() names it, so it is useful only after this has
    // succeeded.
    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    QList<HttpRequest> posts(const QByteArray &path) const
    {
        QList<HttpRequest> out;
        for (const HttpRequest &r : requests)
            if (r.method == "POST" && r.path == path)
                out << r;
        return out;
    }

    BridgeHttpServer()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection())
                serve(s);
        });
    }

private:
    void serve(QTcpSocket *socket)
    {
        // Shared with the readyRead lambda, so the bytes gathered so far survive between calls and
        // go away with the connection.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            // A request of more than 1 MiB, headers included, drops the connection and is not
            // recorded.
            if (buffer->size() > (1 << 20)) {
                socket->abort();
                return;
            }
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QList<QByteArray> lines = buffer->left(end).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            HttpRequest r;
            r.method = first.value(0);
            r.path = first.value(1);
            // Stays 0 without a Content-Length header, so a GET is complete at its blank line.
            qsizetype length = 0;
            for (const QByteArray &line : lines) {
                const QByteArray l = line.trimmed();
                const QByteArray lower = l.toLower();
                if (lower.startsWith("content-length:"))
                    length = l.mid(15).trimmed().toLongLong();
                else if (lower.startsWith("authorization:"))
                    r.authorization = l.mid(14).trimmed();
                else if (lower.startsWith("content-type:"))
                    r.contentType = l.mid(13).trimmed();
            }
            // With the header ending at 100 and a length of 20, 124 bytes are needed; until then
            // the next readyRead tries again from the start of the buffer.
            if (buffer->size() < end + 4 + length)
                return;
            r.body = buffer->mid(end + 4, length);
            buffer->clear();
            // Recorded before the check for held paths, so a test can see that a held request has
            // arrived.
            requests << r;
            if (held.contains(r.path))
                return;
            socket->write(answer(r));
            socket->disconnectFromHost();
        });
    }
    QByteArray answer(const HttpRequest &r) const
    {
        QByteArray status = "200 OK", headers = "Content-Type: text/html; charset=utf-8\r\n", content;
        // The query is cut off for the lookup: "/page?q=1" serves "/page". r.path itself keeps it.
        const QByteArray path = r.path.left(r.path.indexOf('?') < 0 ? r.path.size() : r.path.indexOf('?'));
        // A POST gets this page whatever its path, so a title of "posted" shows that one went
        // through.
        if (r.method == "POST") {
            content = "<html><head><title>posted</title></head><body>posted</body></html>";
        } else if (path == "/dl") {
            headers = "Content-Type: application/octet-stream\r\n"
                      "Content-Disposition: attachment; filename=\"unit.zelq\"\r\n";
            content = download;
        } else if (path == "/auth") {
            // A first request without credentials gets the 401 that makes the browser ask for
            // them; the repeated one must match byte for byte.
            if (r.authorization == authorization) {
                content = "<html><head><title>authorised</title></head></html>";
            } else {
                status = "401 Unauthorized";
                headers += "WWW-Authenticate: Basic realm=\"lab realm\"\r\n";
                content = "<html><head><title>denied</title></head></html>";
            }
        } else if (path == "/moved") {
            status = "302 Found";
            headers += "Location: /other\r\n";
        } else if (path == "/nocontent") {
            status = "204 No Content";
        } else if (pages.contains(path)) {
            content = pages.value(path);
        } else {
            status = "404 Not Found";
        }
        return "HTTP/1.1 " + status + "\r\n" + headers +
               "Content-Length: " + QByteArray::number(content.size()) + "\r\nConnection: close\r\n\r\n" +
               content;
    }
    QTcpServer m_server;
};
