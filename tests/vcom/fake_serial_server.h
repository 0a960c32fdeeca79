// A small serial server on a loopback address for the client's tests: the UDP control dialogue
// on 25400/25401 with scripted answers, and a TCP port per serial interface that records the
// frames the client sends and sends what a test gives it.
#pragma once

#include <QHostAddress>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <map>

class FakeSerialServer : public QObject
{
    Q_OBJECT
public:
    struct Request {
        quint16 port; // 25400 or 25401
        QByteArray bytes;
    };

    explicit FakeSerialServer(const QHostAddress &address, QObject *parent = nullptr)
        : QObject(parent)
        , m_address(address)
    {
        for (int i = 0; i < 2; ++i) {
            m_udp[i] = new QUdpSocket(this);
            m_ok = m_udp[i]->bind(address, quint16(25400 + i)) && m_ok;
            connect(m_udp[i], &QUdpSocket::readyRead, this, [this, i] { answer(i); });
            m_tcp[i] = new QTcpServer(this);
            m_ok = m_tcp[i]->listen(address, 0) && m_ok;
            connect(m_tcp[i], &QTcpServer::newConnection, this, [this, i] {
                while (QTcpSocket *s = m_tcp[i]->nextPendingConnection()) {
                    if (m_conn[i])
                        m_conn[i]->deleteLater();
                    m_conn[i] = s;
                    ++connections[i];
                    connect(s, &QTcpSocket::readyRead, this, [this, i, s] {
                        if (s == m_conn[i])
                            received[i] += s->readAll();
                    });
                }
            });
        }
    }
    bool ok() const { return m_ok; }
    quint16 tcpPort(int n) const { return m_tcp[n - 1]->serverPort(); }
    QTcpSocket *connection(int n) const { return m_conn[n - 1]; }

    // The answer per request byte (and second byte); silent: no answers at all.
    QByteArray tcpActive = "0";
    QByteArray connectedIp = "10.1.2.3";
    QByteArray driverParams =
        "Name: DRV,ID1,G1,1.0\nA: 7 - 0 - 0,1,100,1,1,1,1\nB: 7 - 0 - 0,1,100,1,1,1,1\n";
    bool silent = false;
    // Answers from this socket instead (another host or port), to test who may answer.
    QUdpSocket *answerFrom = nullptr;
    bool answerFromOtherPort = false; // 25400's answers leave from 25401 and the other way round
    QList<Request> requests;
    QByteArray received[2];
    int connections[2] = {0, 0};

    int count(const QByteArray &bytes) const
    {
        int c = 0;
        for (const Request &r : requests)
            c += r.bytes == bytes;
        return c;
    }

private:
    void answer(int i)
    {
        while (m_udp[i]->hasPendingDatagrams()) {
            QHostAddress from;
            quint16 fromPort = 0;
            QByteArray data(int(m_udp[i]->pendingDatagramSize()), Qt::Uninitialized);
            m_udp[i]->readDatagram(data.data(), data.size(), &from, &fromPort);
            requests.append({quint16(25400 + i), data});
            if (silent || data.isEmpty())
                continue;
            QByteArray reply;
            switch (data.at(0)) {
            case 'A':
                reply = "1.0";
                break;
            case 'P':
                reply = QByteArray::number(tcpPort(i + 1));
                break;
            case 'B':
                reply = tcpActive;
                break;
            case 'C':
                reply = "OK";
                break;
            case 'D':
                reply =
                    data.size() > 1 && uchar(data.at(1)) == 0xF0 ? connectedIp : from.toString().toLatin1();
                break;
            case 'T':
                reply = driverParams;
                break;
            default:
                continue;
            }
            QUdpSocket *out = answerFrom ? answerFrom : m_udp[answerFromOtherPort ? 1 - i : i];
            out->writeDatagram(reply, from, fromPort);
        }
    }

    QHostAddress m_address;
    bool m_ok = true;
    QUdpSocket *m_udp[2] = {};
    QTcpServer *m_tcp[2] = {};
    QTcpSocket *m_conn[2] = {};
};
