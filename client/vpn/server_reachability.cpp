/*
 * Finds out whether the VPN server answers on a configured port, directly or through an HTTP
 * proxy. TestServerConnection settles name resolution first, picks the host with ProbeHost, then
 * hands one port or three in turn to TestOVPNTCP or TestProxyTCP. The waits run the event loop
 * until a socket slot, the lookup or a timer changes a flag. WSocket, its receive buffer, Timerout
 * and TimedOut are shared between the steps, so a second test must not be started while one is
 * still waiting.
 */
#include "client/vpn/server_reachability.h"

#include "client/core/parameters.h"
#include "client/vpn/event_wait.h"
#include "common/text_helpers.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QNetworkProxy>

const QByteArray OpenVpnProbe = QByteArray::fromHex("000e38c96b92e084986cb60000000000");

bool IsOpenVpnReply(const QByteArray &reply)
{
    // At least three bytes are required although just the second is compared. A shorter first
    // segment therefore counts as no reply yet, and TestOVPNTCP goes on waiting for the rest.
    return reply.size() > 2 && static_cast<unsigned char>(reply.at(1)) == 0x1A;
}

ServerReachability::ServerReachability(QObject *parent)
    : QObject(parent)
{
    Timerout.setSingleShot(true);
    // One 3 s timer serves the name lookup, the connect and the wait for the reply. TimedOut stays
    // set after it fires, so it has to be cleared before the timer is used for the next step.
    Timerout.setInterval(3000);
    connect(&Timerout, &QTimer::timeout, this, [this] {
        Timerout.stop();
        TimedOut = true;
    });
    // The OpenVPN probe goes to the server directly, as OpenVPN itself does without a proxy.
    WSocket.setProxy(QNetworkProxy::NoProxy);
    connect(&WSocket, &QTcpSocket::readyRead, this, [this] {
        // A reply may come in several segments; it is kept together up to the buffer's size.
        const QByteArray data = WSocket.read(1023 - RecSocketBuffer.size());
        RecSocketBuffer.append(data);
        RecSocketLen = int(RecSocketBuffer.size());
        // Whatever exceeds the 1023 bytes is dropped here. With 1000 bytes held, 23 more are kept
        // and the remainder of the segment is discarded.
        WSocket.readAll();
    });
    connect(&WSocket, &QTcpSocket::connected, this, [this] { TestTCPConnected = true; });
    connect(&WSocket, &QTcpSocket::errorOccurred, this, [this] {
        // A failed attempt completes the connect as well.
        TestTCPConnected = true;
    });
    connect(&WSocket, &QTcpSocket::disconnected, this, [this] { TestTCPConnected = false; });
}

QString ServerReachability::ProbeHost(const tGlobal &g)
{
    const QString &servername = g.vpnServerDNSIP;
    if (!g.dont_dnscheck && g.use_proxy == QLatin1String("none"))
        return servername;
    // The check address stands for a server whose name is not looked up here. An entry without
    // one, or with the maker's placeholder that a stock settings dialog fills in, names no host
    // anybody can reach (a proxy was asked for "CONNECT :1194"): the server's name is probed.
    const QString checkip = g.vpnServerCheckIP.trimmed();
    if (checkip.isEmpty() || checkip == DefaultVpnServerCheckIP)
        return servername;
    return checkip;
}

void ServerReachability::setStatus(const QString &text)
{
    // Stored before the signal goes out, so a slot that reads the field already finds the new
    // text.
    StatusMessageTestServerConnection = text;
    emit statusMessage(text);
}

QString ServerReachability::port_text(int index) const
{
    const QStringList &ports = PortTable();
    // An index outside the table gives an empty text, which toInt() turns into 0 with ok false;
    // the autodetect loop relies on that to take its fallback.
    return index >= 0 && index < ports.size() ? ports.at(index) : QString();
}

bool ServerReachability::TestOVPNTCP(int _port, const QString &_host)
{
    setStatus(QStringLiteral("Check response of Port ") + QString::number(_port));
    // A setting of zero or less still gives one attempt.
    const int tries = qMax(1, GlobalSettings.RetryPortCheck);
    bool success = false;
    for (int attempt = 0; attempt < tries && !success; ++attempt) {
        RecSocketLen = 0;
        RecSocketBuffer.clear();
        WSocket.abort();
        TestTCPConnected = false;
        bool attemptDone = false;
        // Connected after abort(), so nothing the old connection emits while closing can end the
        // new wait.
        auto onDone = connect(&WSocket, &QTcpSocket::connected, this, [&attemptDone] { attemptDone = true; });
        auto onFail =
            connect(&WSocket, &QTcpSocket::errorOccurred, this, [&attemptDone] { attemptDone = true; });
        WSocket.connectToHost(_host, quint16(_port));
        TimedOut = false;
        Timerout.start();
        WaitProcessingEvents([&] { return attemptDone || TimedOut; });
        // Both lambdas hold a reference to attemptDone, which ends with this pass of the loop;
        // they must be gone before WSocket is used again.
        disconnect(onDone);
        disconnect(onFail);
        if (TimedOut) {
            // A port whose connect does not complete is not tried again.
            WSocket.abort();
            Timerout.stop();
            return false;
        }
        Timerout.stop();
        // attemptDone is set by a refused connect too, so the socket's state decides whether there
        // is anyone to probe. A refusal or a missing reply uses up one attempt: with
        // RetryPortCheck 3, a server that accepts but stays silent costs three reply waits, about
        // 9 s.
        if (WSocket.state() == QAbstractSocket::ConnectedState) {
            WSocket.write(OpenVpnProbe);
            TimedOut = false;
            Timerout.start();
            // A closed socket can bring no reply, so its wait ends there instead of at the time-out.
            WaitProcessingEvents([this] {
                return TimedOut || IsOpenVpnReply(RecSocketBuffer) ||
                       WSocket.state() != QAbstractSocket::ConnectedState;
            });
            // Judged by the buffer, not by what ended the wait: a server that replies and closes
            // at once still counts.
            success = IsOpenVpnReply(RecSocketBuffer);
        }
        WSocket.abort();
        Timerout.stop();
        QCoreApplication::processEvents();
    }
    return success;
}

// True means that the proxy sent a readable status line, not that it opened the tunnel. A 407
// returns true with HttpStatus 407, and the caller has to turn it down.
bool ServerReachability::TestProxyTCP(int _port, const QString &_host)
{
    // An https request through an HTTP proxy begins with the proxy's tunnel to host:port; that
    // stage is what tells whether the server's port can be reached, so its answer is the test.
    setStatus(QStringLiteral("Check response of Proxyport ") + GlobalSettings.proxy_port);
    HttpStatus = 0;
    QTcpSocket proxy;
    // This socket talks to the proxy itself; the browser's application proxy must not wrap it in
    // a tunnel of its own.
    proxy.setProxy(QNetworkProxy::NoProxy);
    QByteArray reply;
    bool closed = false;
    connect(&proxy, &QTcpSocket::readyRead, this, [&] { reply.append(proxy.read(8192 - reply.size())); });
    connect(&proxy, &QTcpSocket::disconnected, this, [&] { closed = true; });
    connect(&proxy, &QTcpSocket::errorOccurred, this, [&] { closed = true; });
    proxy.connectToHost(GlobalSettings.proxy_name, GlobalSettings.proxy_port.toUShort());
    const QString authority = _host + QLatin1Char(':') + QString::number(_port);
    QByteArray request = "CONNECT " + authority.toUtf8() + " HTTP/1.0\r\n";
    request += "Host: " + authority.toUtf8() + "\r\n";
    request += "User-Agent: Mozilla/4.0 (compatible; ICS)\r\n";
    request += "Accept-Language: en, de\r\n";
    request += "Proxy-Connection: Keep-Alive\r\n";
    if (!working_proxy_username.isEmpty() || !working_proxy_password.isEmpty())
        request += "Proxy-Authorization: Basic " +
                   (working_proxy_username + QLatin1Char(':') + working_proxy_password).toUtf8().toBase64() +
                   "\r\n";
    request += "\r\n";
    bool sent = false;
    const bool answered = WaitProcessingEvents(
        [&] {
            // The condition is evaluated repeatedly, and sent keeps the request from being written
            // twice.
            if (!sent && proxy.state() == QAbstractSocket::ConnectedState) {
                proxy.write(request);
                sent = true;
            }
            return reply.contains("\r\n") || closed || reply.size() >= 8192;
        },
        httpTimeoutMs);
    // Overwritten only now because the wait above writes it; it can contain the proxy login,
    // merely Base64-encoded.
    request.fill('\0');
    // reply and closed are declared after proxy and so destroyed before it. Aborting here lets the
    // socket's last signals arrive while both still exist.
    proxy.abort();
    // The wait also ends on a close or a full buffer, so a missing line end has to be caught
    // separately.
    const qsizetype end = reply.indexOf("\r\n");
    if (!answered || end < 0)
        return false;
    // "HTTP/1.x NNN reason"
    const QList<QByteArray> parts = reply.left(end).split(' ');
    if (parts.size() < 2 || !parts.at(0).startsWith("HTTP/"))
        return false;
    bool ok = false;
    HttpStatus = parts.at(1).toInt(&ok);
    if (!ok)
        HttpStatus = 0;
    return ok;
}

// On success _port receives a row of the port table, not a port number; on failure it is left
// untouched.
bool ServerReachability::TestServerConnection(int &_port)
{
    const tGlobal &g = GlobalSettings;
    TimedOut = false;
    StatusMessageTestServerConnection.clear();
    const QString displayName = g.UnitName.isEmpty() ? g.ApplicationName : g.UnitName;
    const bool noProxy = g.use_proxy == QLatin1String("none");
    const QString &servername = g.vpnServerDNSIP;

    // DNSQuery is -1 while pending, 0 when failed and 1 when resolved or not needed. With a proxy
    // the host is passed on inside the CONNECT request, so no local lookup is required.
    if (g.dont_dnscheck || !noProxy || IsValidIPv4(servername)) {
        DNSQuery = 1;
    } else {
        DNSQuery = -1;
        Timerout.start();
        setStatus(QStringLiteral("Check DNS response of ") + servername);
        const int id = QHostInfo::lookupHost(servername, this, [this](const QHostInfo &info) {
            DNSQuery = info.error() == QHostInfo::NoError && !info.addresses().isEmpty() ? 1 : 0;
        });
        WaitProcessingEvents([this] { return DNSQuery != -1 || TimedOut; });
        // A lookup that timed out leaves -1, which is reported below like a failed one.
        if (DNSQuery == -1)
            QHostInfo::abortHostLookup(id);
        Timerout.stop();
    }
    if (DNSQuery != 1) {
        emit errorMessage(
            QStringLiteral("The name for the ") + displayName +
            QStringLiteral(".net server could not be resolved.\r\nPlease check your DNS network settings."));
        return false;
    }
    const QString host = ProbeHost(g);
    auto probe = [&](int row, int portNumber) {
        if (noProxy)
            return TestOVPNTCP(portNumber, host);
        if (g.use_proxy == QLatin1String("static"))
            return TestProxyTCP(portNumber, host) && (HttpStatus == 0 || HttpStatus == 200);
        Q_UNUSED(row);
        // Any proxy mode other than "none" and "static" fails without a connection being tried.
        return false;
    };
    if (g.port_choice == 0) {
        const int portNumber = port_text(g.port).toInt();
        if (probe(g.port, portNumber)) {
            _port = g.port;
            return true;
        }
        emit errorMessage(
            QStringLiteral("The selected port ") + port_text(g.port) +
            QStringLiteral(" maybe blocked from your firewall.\r\nPlease do manual settings, for "
                           "example Port autodetect or/and HTTP Proxy!"));
        return false;
    }
    if (g.port_choice == 1) {
        // Used when a row has no readable number: an empty row 0 is probed as 1194, while a row 1
        // of "8080" is probed as 8080, not 80. The first row that answers wins, so table order is
        // the order of preference.
        static const int fallback[] = {1194, 80, 443};
        for (int row = 0; row < 3; ++row) {
            bool ok = false;
            int portNumber = port_text(row).toInt(&ok);
            if (!ok)
                portNumber = fallback[row];
            if (probe(row, portNumber)) {
                _port = row;
                return true;
            }
        }
        emit errorMessage(QStringLiteral("There is no available port to connect to the ") + displayName +
                          QStringLiteral(".net server.\r\nPlease check the connectivity with the tool ") +
                          g.ManufacturerCheckTool + QStringLiteral(". You can download\r\nthat tool from ") +
                          g.ManufacturerWEB + QStringLiteral("."));
        return false;
    }
    // Other values of port_choice end here without a probe or an error message.
    return false;
}
