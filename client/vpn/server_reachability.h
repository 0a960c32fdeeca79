// The reachability tests run before OpenVPN is started and once at client start: the server's
// name resolves, and one of the tunnel ports answers like an OpenVPN server, directly (the
// 16-byte OpenVPN probe) or through the configured HTTP proxy.
#pragma once

#include "client/core/settings_types.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

// The OpenVPN TCP client hard reset: length 14, opcode 7 key 0, session ID, no acks, packet ID 0.
extern const QByteArray OpenVpnProbe;
// More than 2 bytes with 0x1A (a 26-byte packet) as the second byte.
bool IsOpenVpnReply(const QByteArray &reply);

class ServerReachability : public QObject
{
    Q_OBJECT
public:
    explicit ServerReachability(QObject *parent = nullptr);

    // The full test on the settings of GlobalSettings; on success _port is the port index found.
    bool TestServerConnection(int &_port);
    bool TestOVPNTCP(int _port, const QString &_host);
    bool TestProxyTCP(int _port, const QString &_host);
    // The host the port test probes: the server's name, or its check address when the name is
    // not looked up (DNS check off, or a proxy); an empty or placeholder check address gives
    // way to the server's name.
    static QString ProbeHost(const tGlobal &g);

    // The proxy credentials in use (the controller's working_proxy_username/password).
    QString working_proxy_username, working_proxy_password;

    int DNSQuery = 1;
    bool TestTCPConnected = false;
    int RecSocketLen = 0;
    QByteArray RecSocketBuffer; // at most 1024 bytes
    bool TimedOut = false;
    QTimer Timerout; // 3000 ms unless the connection controller changes it
    QString StatusMessageTestServerConnection;
    QTcpSocket WSocket;
    int HttpStatus = 0; // the status of the last proxy request, 0 when none came back
    int httpTimeoutMs = 30000;

signals:
    void errorMessage(const QString &text); // for the message window
    void statusMessage(const QString &text);

private:
    QString port_text(int index) const;
    void setStatus(const QString &text);
};
