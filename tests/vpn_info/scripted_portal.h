// An HTTP server on 127.0.0.1 that answers the portal's info requests from a script (matched by
// the start of the path after "/portal/") and records every request line and header block.
// Where no rule matches it answers 404; a rule can also hold the answer back forever.
#pragma once

#include <QHash>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

class ScriptedPortal : public QObject
{
    Q_OBJECT
public:
    struct Answer {
        int status = 200;
        QByteArray contentType = "text/plain";
        QByteArray body;
        QByteArray location; // for a redirect
        bool silent = false; // accept, read, never answer
        int delayMs = 0;
    };

    bool listen() { return m_server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0); }
    quint16 port() const { return m_server.serverPort(); }
    void close() { m_server.close(); }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1/portal/").arg(port()); }

    // The answer for paths below /portal/ that begin with `prefix`; a later rule for the same
    // prefix replaces the earlier one. Longer prefixes are tried first.
    void answer(const QString &prefix, const Answer &a) { m_rules.insert(prefix, a); }
    void text(const QString &prefix, const QByteArray &body)
    {
        answer(prefix, Answer{200, "text/plain", body, {}, false});
    }

    QStringList requests;      // "GET /portal/... HTTP/1.1"
    QList<QByteArray> headers; // the header block of each request
    QStringList paths() const  // the part after /portal/
    {
        QStringList out;
        for (const QString &r : requests)
            out << r.section(QLatin1Char(' '), 1, 1).mid(8);
        return out;
    }

    ScriptedPortal()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection())
                connect(s, &QTcpSocket::readyRead, this, [this, s] { serve(s); });
        });
    }

private:
    void serve(QTcpSocket *s)
    {
        QByteArray &buffer = m_buffers[s];
        buffer += s->readAll();
        qsizetype end;
        while ((end = buffer.indexOf("\r\n\r\n")) >= 0) {
            const QByteArray head = buffer.left(end);
            buffer.remove(0, end + 4);
            const QString line = QString::fromLatin1(head.left(head.indexOf("\r\n")));
            requests << line;
            headers << head;
            const QString path = line.section(QLatin1Char(' '), 1, 1).mid(8);
            const Answer *a = nullptr;
            qsizetype best = -1;
            for (auto it = m_rules.cbegin(); it != m_rules.cend(); ++it)
                if (path.startsWith(it.key()) && it.key().size() > best) {
                    best = it.key().size();
                    a = &it.value();
                }
            if (a && a->silent)
                continue;
            const Answer fallback{404, "text/plain", "not found\n", {}, false};
            const Answer &r = a ? *a : fallback;
            QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) +
                             " X\r\nContent-Type: " + r.contentType +
                             "\r\nContent-Length: " + QByteArray::number(r.body.size()) + "\r\n";
            if (!r.location.isEmpty())
                out += "Location: " + r.location + "\r\n";
            const QByteArray bytes = out + "\r\n" + r.body;
            QPointer<QTcpSocket> target(s);
            QTimer::singleShot(r.delayMs, this, [target, bytes] {
                if (target)
                    target->write(bytes);
            });
        }
    }

    QTcpServer m_server;
    QHash<QString, Answer> m_rules;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};
