// A small HTTP server on 127.0.0.1 for the update tests: each path answers from a table (status,
// headers, body, sent at a given pace or cut after some bytes), and every request is recorded.
#pragma once

#include <QHash>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

// Each connection collects bytes until a request head is complete, records the request, then looks
// up its scripted answer and writes it back. The answer table and the request list are shared by
// all connections, while the buffer belongs to one socket. An answer that is neither dropped nor
// cut leaves the connection open, so a further request can arrive on it. The server works through
// signals, so its thread has to run an event loop.
struct ScriptedAnswer {
    ScriptedAnswer(int status_ = 200, QByteArray body_ = {}, QByteArray location_ = {}, qint64 cutAfter_ = -1,
                   int chunk_ = 0, int paceMs_ = 0)
        : status(status_)
        , body(body_)
        , location(location_)
        , cutAfter(cutAfter_)
        , chunk(chunk_)
        , paceMs(paceMs_)
    {
    }
    int status = 200;
    QByteArray body;
    QByteArray location;  // for a redirect
    // -1 sends the whole body; 0 sends the head alone and then closes.
    qint64 cutAfter = -1; // close the connection after this many body bytes
    int chunk = 0;        // >0: send the body in chunks of this size, one per `paceMs`
    int paceMs = 0;
    bool drop = false; // close the connection without an answer
};

struct RecordedRequest {
    QByteArray method, target;
    QHash<QByteArray, QByteArray> headers; // lower-case names
};

class ScriptedHttp : public QObject
{
public:
    QHash<QByteArray, ScriptedAnswer> answers; // by whole target, else by path
    QList<RecordedRequest> requests;

    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    QByteArray base() const { return "http://127.0.0.1:" + QByteArray::number(m_server.serverPort()) + "/"; }
    ScriptedHttp()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection())
                serve(s);
        });
    }

private:
    void serve(QTcpSocket *socket)
    {
        // Lives as long as the connection, because a head may arrive in several reads. The
        // disconnected handler frees it.
        auto *buffer = new QByteArray;
        connect(socket, &QTcpSocket::disconnected, socket, [socket, buffer] {
            delete buffer;
            socket->deleteLater();
        });
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QList<QByteArray> lines = buffer->left(end).split('\n');
            // Drops the head and its four-byte blank line; bytes after it stay for the next read.
            buffer->remove(0, end + 4);
            RecordedRequest r;
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            r.method = first.value(0);
            r.target = first.value(1);
            for (const QByteArray &line : lines.mid(1)) {
                const qsizetype colon = line.indexOf(':');
                if (colon > 0)
                    r.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
            }
            requests << r;
            answer(socket, r);
        });
    }

    void answer(QTcpSocket *socket, const RecordedRequest &r)
    {
        const QByteArray path = r.target.split('?').first();
        // The whole target wins over the path, so "/api?channel=beta" can have its own entry while
        // "/api" serves every other query.
        const ScriptedAnswer a =
            answers.value(r.target, answers.value(path, ScriptedAnswer{404, "not here"}));
        if (a.drop) {
            socket->abort();
            return;
        }
        // The length is that of the full body even when the answer is cut: 300000 bytes cut after
        // 100000 still announce 300000, which lets the client notice the loss.
        QByteArray head = "HTTP/1.1 " + QByteArray::number(a.status) +
                          " X\r\nContent-Length: " + QByteArray::number(a.body.size()) + "\r\n";
        if (!a.location.isEmpty())
            head += "Location: " + a.location + "\r\n";
        head += "Content-Type: application/octet-stream\r\n\r\n";
        socket->write(head);
        // A HEAD gets the same head as a GET, real length included, but no body.
        if (r.method == "HEAD")
            return;
        const QByteArray body = a.cutAfter >= 0 ? a.body.left(a.cutAfter) : a.body;
        if (a.chunk <= 0) {
            socket->write(body);
            if (a.cutAfter >= 0) {
                socket->flush();
                socket->disconnectFromHost();
            }
            return;
        }
        // Child of the socket, so pending chunks end with the connection.
        auto *timer = new QTimer(socket);
        auto sent = std::make_shared<qint64>(0);
        QPointer<QTcpSocket> guard(socket);
        connect(timer, &QTimer::timeout, socket, [guard, timer, sent, body, a] {
            if (!guard)
                return;
            // mid() returns what is left when less than a chunk remains: 400 KB in chunks of 32 KB
            // take 13 ticks, the last with 16 KB. The first chunk goes out one pace after the
            // head.
            guard->write(body.mid(*sent, a.chunk));
            *sent += a.chunk;
            if (*sent >= body.size()) {
                timer->stop();
                if (a.cutAfter >= 0) {
                    guard->flush();
                    guard->disconnectFromHost();
                }
            }
        });
        timer->start(a.paceMs);
    }

    QTcpServer m_server;
};
