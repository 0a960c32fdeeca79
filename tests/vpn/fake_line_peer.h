// A line peer on 127.0.0.1 or on a Unix-domain socket that records what the client sends and
// answers from a script: for each received line, the replies the test set for it (matched by
// prefix), optionally after a delay. It stands in for the peer only where a test needs answers
// the real one cannot be made to give (late, wrong, interleaved).
#pragma once

#include <QList>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

class FakeLinePeer : public QObject
{
    Q_OBJECT
public:
    struct Rule {
        QString prefix;
        QByteArray reply;
        int delayMs = 0;
        QList<QPair<QByteArray, int>> followUps; // further replies, each after its own delay
    };

    bool listen(quint16 port) { return m_server.listen(QHostAddress(QStringLiteral("127.0.0.1")), port); }
    // The management interface's form: a socket file at `path`.
    bool listenLocal(const QString &path) { return m_localServer.listen(path); }
    quint16 port() const { return m_server.serverPort(); }
    void setGreeting(const QByteArray &bytes) { m_greeting = bytes; }
    void addRule(const QString &prefix, const QByteArray &reply, int delayMs = 0)
    {
        m_rules.append({prefix, reply, delayMs, {}});
    }
    // One more reply to the last rule for `prefix`, sent `delayMs` after the line came.
    void addFollowUp(const QString &prefix, const QByteArray &reply, int delayMs)
    {
        for (qsizetype i = m_rules.size() - 1; i >= 0; --i)
            if (m_rules[i].prefix == prefix) {
                m_rules[i].followUps.append({reply, delayMs});
                return;
            }
    }
    QStringList received;
    int connections = 0;
    void sendNow(const QByteArray &bytes)
    {
        if (m_client)
            m_client->write(bytes);
    }

    FakeLinePeer()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection())
                serve(s);
        });
        connect(&m_localServer, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *s = m_localServer.nextPendingConnection())
                serve(s);
        });
    }

private:
    void serve(QIODevice *s)
    {
        ++connections;
        m_client = s;
        if (!m_greeting.isEmpty())
            s->write(m_greeting);
        connect(s, &QIODevice::readyRead, this, [this, s] {
            m_buffer += s->readAll();
            qsizetype end;
            while ((end = m_buffer.indexOf("\r\n")) >= 0) {
                const QString line = QString::fromUtf8(m_buffer.left(end));
                m_buffer.remove(0, end + 2);
                received.append(line);
                for (const Rule &r : std::as_const(m_rules)) {
                    if (!line.startsWith(r.prefix))
                        continue;
                    QPointer<QIODevice> target(s);
                    QList<QPair<QByteArray, int>> replies{{r.reply, r.delayMs}};
                    replies += r.followUps;
                    for (const auto &[reply, delayMs] : std::as_const(replies))
                        QTimer::singleShot(delayMs, this, [target, reply] {
                            if (target)
                                target->write(reply);
                        });
                    break;
                }
            }
        });
    }

    QTcpServer m_server;
    QLocalServer m_localServer;
    QPointer<QIODevice> m_client;
    QByteArray m_greeting, m_buffer;
    QList<Rule> m_rules;
};
