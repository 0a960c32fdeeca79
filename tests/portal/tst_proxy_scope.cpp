// Which traffic takes the browser's proxy. The portal's requests go through it (a static proxy,
// or the system's configuration from the environment); every socket aimed at the device, the
// local network or the VPN server's OpenVPN port goes direct, and the port test through a proxy
// asks the proxy for a host it can reach. The test runs in a network namespace of its own whose
// loopback also carries the lab's addresses: Qt never hands loopback addresses to a proxy, these
// it would. A recording proxy on one of them notes the first request line of every connection.
#include "../vcom/fake_serial_server.h"
#include "../vpn/private_netns.h"
#include "client/core/parameters.h"
#include "client/devconfig/frm_communication.h"
#include "client/devconfig/unit_frames.h"
#include "client/portal/web_proxy.h"
#include "client/usb/usbip_library.h"
#include "client/usb/usbip_wire.h"
#include "client/vcom/vcom_form.h"
#include "client/vpn/server_reachability.h"

#include <QNetworkAccessManager>
#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Each test sends one kind of traffic and checks whether the recording proxy heard of it. Once the
// addresses are on the loopback, every data row gets default GlobalSettings and a new proxy on a
// free port; the test then starts its fake peer, if it has one, applies a proxy setting and runs
// the client code. The proxy's list of request lines gives one half of the verdict, and what the
// peer or the client saw gives the other. Clearing the application proxy and the environment
// afterwards lets the next row start direct.
const QString ProxyAddress = QStringLiteral("198.18.0.1");
const QString VpnServer = QStringLiteral("198.18.0.3");
const QString Portal = QStringLiteral("198.18.0.4");
const QString SerialServer = QStringLiteral("192.168.100.1");
const QString DeviceTunnel = QStringLiteral("10.0.1.2");
const QString PcLocal = QStringLiteral("192.168.200.1");
const QString Unit = QStringLiteral("192.168.200.2");

enum class Mode { StaticProxy, SystemProxy };

// Answers every request with "200 Connection established" and closes; keeps the first line.
class RecordingProxy : public QObject
{
public:
    // Port 0 lets the system pick a free port, so port() means something only after this has
    // succeeded.
    bool listen() { return m_server.listen(QHostAddress(ProxyAddress), 0); }
    quint16 port() const { return m_server.serverPort(); }
    // Holds one entry per connection whose header arrived complete; a connection dropped before
    // the blank line leaves nothing here.
    QStringList requests;

    RecordingProxy()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
                // The header may arrive in several pieces, so each socket has its own buffer. It
                // is freed with the socket, which is a child of m_server, so destroying the proxy
                // with a connection still open frees it too.
                auto *seen = new QByteArray;
                connect(s, &QObject::destroyed, [seen] { delete seen; });
                connect(s, &QTcpSocket::readyRead, this, [this, s, seen] {
                    // Once the blank line has been seen, later bytes such as the start of a TLS
                    // handshake are ignored; otherwise one connection could be recorded and
                    // answered twice.
                    if (seen->contains("\r\n\r\n"))
                        return;
                    seen->append(s->readAll());
                    if (!seen->contains("\r\n\r\n"))
                        return;
                    requests << QString::fromLatin1(seen->left(seen->indexOf("\r\n")));
                    s->write("HTTP/1.0 200 Connection established\r\n\r\n");
                    // Qt sends what is still waiting to be written before it closes, so the client
                    // gets the 200 and then the end of the connection. Nothing is ever forwarded
                    // to the requested host.
                    s->disconnectFromHost();
                });
            }
        });
    }

private:
    QTcpServer m_server;
};

// Answers the 16-byte OpenVPN probe with a 26-byte server packet.
class FakeOpenVpnPort : public QObject
{
public:
    bool listen(const QString &address, quint16 port) { return m_server.listen(QHostAddress(address), port); }
    // Counts reads that begin like the probe, not connections: a peer that connects and stays
    // silent leaves it at 0.
    int probes = 0;

    FakeOpenVpnPort()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
                connect(s, &QTcpSocket::readyRead, this, [this, s] {
                    if (s->readAll().startsWith(OpenVpnProbe.left(3))) {
                        ++probes;
                        // The first two bytes are the length in network byte order: 0x001a is 26,
                        // which covers the 0x40 and the 25 filler bytes, so 28 bytes go out.
                        s->write(QByteArray::fromHex("001a40") + QByteArray(25, '\x01'));
                    }
                });
            }
        });
    }

private:
    QTcpServer m_server;
};

} // namespace

// QTest carries the column values in QVariant, which needs Mode as a metatype. The macro has to
// stand at global scope, hence after the unnamed namespace is closed.
Q_DECLARE_METATYPE(Mode)

class TestProxyScope : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void portalRequestsFollowTheBrowserProxy_data();
    void portalRequestsFollowTheBrowserProxy();
    void serialPortsConnectDirectly_data();
    void serialPortsConnectDirectly();
    void usbDeviceListIsReadDirectly_data();
    void usbDeviceListIsReadDirectly();
    void unitScanSocketWorksDirectly_data();
    void unitScanSocketWorksDirectly();
    void openVpnProbeGoesDirectly_data();
    void openVpnProbeGoesDirectly();
    void portTestAsksTheProxyForAReachableHost_data();
    void portTestAsksTheProxyForAReachableHost();

private:
    void addModes();
    // What the client does when a version-"2" server is selected with that proxy setting.
    void applyBrowserProxy(Mode mode, bool overrideSystemProxy = false);
    // Needs a listening m_proxy, so it can be used only between init and cleanup.
    QString proxyUrl() const { return QStringLiteral("http://%1:%2").arg(ProxyAddress).arg(m_proxy->port()); }

    QTemporaryDir m_runtime;
    std::unique_ptr<RecordingProxy> m_proxy;
};

void TestProxyScope::initTestCase()
{
    // An empty string means the namespace was entered. Otherwise the text becomes the reason for
    // the skip, and a skip here passes over all the tests of the class.
    const QString problem = EnterPrivateNetworkNamespace();
    if (!problem.isEmpty())
        QSKIP(qPrintable(problem));
    // With a /32 on the loopback each address can be bound and reached without further routes. An
    // "ip" tool that cannot be started gives a negative result, so that fails the comparison as
    // well.
    for (const QString &a : {ProxyAddress, VpnServer, Portal, SerialServer, DeviceTunnel, PcLocal, Unit})
        QCOMPARE(QProcess::execute(QStringLiteral("ip"), {"address", "add", a + "/32", "dev", "lo"}), 0);
    QVERIFY(m_runtime.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
}

void TestProxyScope::init()
{
    GlobalSettings = tGlobal();
    // The test's own servers are made before any proxy is applied.
    m_proxy = std::make_unique<RecordingProxy>();
    QVERIFY(m_proxy->listen());
}

void TestProxyScope::cleanup()
{
    // Setting an application proxy also replaces a system configuration that was switched on, so
    // this one call ends both modes.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    // The environment belongs to the whole process, so the URLs of a system proxy row would still
    // be there in the rows after it.
    for (const char *name : {"http_proxy", "https_proxy", "no_proxy"})
        qunsetenv(name);
    m_proxy.reset();
}

void TestProxyScope::addModes()
{
    QTest::addColumn<Mode>("mode");
    QTest::newRow("static proxy") << Mode::StaticProxy;
    QTest::newRow("system proxy from the environment") << Mode::SystemProxy;
}

// The settings go into a local tGlobal and GlobalSettings stays as init left it. A test whose
// client code reads GlobalSettings has to fill it in itself, as the port test does.
void TestProxyScope::applyBrowserProxy(Mode mode, bool overrideSystemProxy)
{
    tGlobal g;
    // The version decides: with "1" or "3" even a static proxy ends up as a direct connection, and
    // the rows would no longer test anything.
    g.version = QStringLiteral("2");
    g.OverrideIEProxy = overrideSystemProxy;
    if (mode == Mode::StaticProxy) {
        g.use_proxy = QStringLiteral("static");
        g.proxy_name = ProxyAddress;
        g.proxy_port = QString::number(m_proxy->port());
    } else {
        g.use_proxy = QStringLiteral("none");
        qputenv("http_proxy", proxyUrl().toLatin1());
        qputenv("https_proxy", proxyUrl().toLatin1());
    }
    ApplyApplicationProxy(WebProxyFromSettings(g));
}

void TestProxyScope::portalRequestsFollowTheBrowserProxy_data()
{
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<bool>("overrideSystemProxy");
    QTest::addColumn<bool>("proxied");
    QTest::newRow("static proxy") << Mode::StaticProxy << false << true;
    QTest::newRow("static proxy, override ticked") << Mode::StaticProxy << true << true;
    QTest::newRow("system proxy") << Mode::SystemProxy << false << true;
    // The override matters only when no static proxy is set: with "static" the request is proxied
    // either way, with "none" it turns the system's proxy off.
    QTest::newRow("system proxy, override ticked: direct") << Mode::SystemProxy << true << false;
}

void TestProxyScope::portalRequestsFollowTheBrowserProxy()
{
    QFETCH(Mode, mode);
    QFETCH(bool, overrideSystemProxy);
    QFETCH(bool, proxied);
    applyBrowserProxy(mode, overrideSystemProxy);
    // A request with Qt's default proxy set-up takes what the browser engine takes.
    QNetworkAccessManager manager;
    // An https address makes Qt ask the proxy for a tunnel, which is the CONNECT line expected
    // below. No server listens on the portal's address, so the request fails in every row; the
    // test waits for its end and does not look at the error.
    std::unique_ptr<QNetworkReply> reply(
        manager.get(QNetworkRequest(QUrl(QStringLiteral("https://%1/portal/index.php").arg(Portal)))));
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 10000);
    const QStringList expected =
        proxied ? QStringList{QStringLiteral("CONNECT %1:443 HTTP/1.1").arg(Portal)} : QStringList();
    QCOMPARE(m_proxy->requests, expected);
}

void TestProxyScope::serialPortsConnectDirectly_data()
{
    addModes();
}

void TestProxyScope::serialPortsConnectDirectly()
{
    QFETCH(Mode, mode);
    // Made before the proxy is applied, because a listening Qt socket would otherwise take the
    // application proxy too.
    FakeSerialServer server{QHostAddress(SerialServer)};
    QVERIFY(server.ok());
    applyBrowserProxy(mode);
    TForm_VCOM form;
    QStringList messages;
    form.errorMessage = [&messages](const QString &text) { messages << text; };
    form.udpTimeoutMs = 400;
    form.takeOverPauseMs = 0;
    form.VClient.IP = SerialServer;
    form.VClient.IP_DNS = false;
    form.VClient.COM[1].TCPPort = QString::number(server.tcpPort(1));
    QVERIFY2(form.TCP_Connect(1), qPrintable(messages.join('\n')));
    // The form and tcpPort count serial ports from 1, the connection counters from 0. The server
    // takes the connection in the event loop, so the count may follow TCP_Connect's return and is
    // waited for.
    QTRY_COMPARE(server.connections[0], 1);
    QTRY_VERIFY(form.TCP_ConnectionOK(1));
    QVERIFY(!server.requests.isEmpty());
    QCOMPARE(messages, QStringList());
    QCOMPARE(m_proxy->requests, QStringList());
}

void TestProxyScope::usbDeviceListIsReadDirectly_data()
{
    addModes();
}

void TestProxyScope::usbDeviceListIsReadDirectly()
{
    QFETCH(Mode, mode);
    usbip::Device device;
    device.path = "/sys/devices/pci0000:00/usb1/1-1";
    device.busId = "1-1";
    device.busnum = 1;
    device.devnum = 2;
    device.idVendor = 0x1234;
    // The list is read with blocking waits, so the server answers from a thread of its own.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(listener >= 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(3240);
    at.sin_addr.s_addr = htonl(QHostAddress(DeviceTunnel).toIPv4Address());
    QVERIFY(::bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0);
    // Listening starts before the thread does, so a connection made before the thread reaches its
    // poll waits in the backlog.
    QVERIFY(::listen(listener, 4) == 0);
    const QByteArray reply = usbip::EncodeDevlistReply({device});
    // Each wait in the thread ends after 5 s at most, so the join below returns even if the client
    // never connects.
    std::thread server([listener, reply] {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
            return;
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        char request[8];
        size_t got = 0;
        pollfd q{c, POLLIN, 0};
        // The 8 request bytes may come in pieces: after a first read of 3, the next one asks for
        // the remaining 5.
        while (got < sizeof request && ::poll(&q, 1, 5000) == 1) {
            const ssize_t n = ::read(c, request + got, sizeof request - got);
            if (n <= 0)
                break;
            got += size_t(n);
        }
        if (got == sizeof request && QByteArray(request, 8) == usbip::EncodeDevlistRequest())
            (void)!::write(c, reply.constData(), size_t(reply.size()));
        ::close(c);
    });
    applyBrowserProxy(mode);
    const auto devices = UsbIpLibrary::ReadDeviceList(DeviceTunnel, 3240, 3000);
    // The join comes before the checks because a failing QVERIFY returns from the function, and
    // destroying a thread that was not joined ends the program. The listener is closed after it,
    // since the thread still uses it.
    server.join();
    ::close(listener);
    QVERIFY(devices.has_value());
    QCOMPARE(devices->size(), 1);
    QCOMPARE(devices->first().busId, QByteArray("1-1"));
    QCOMPARE(m_proxy->requests, QStringList());
}

void TestProxyScope::unitScanSocketWorksDirectly_data()
{
    addModes();
}

void TestProxyScope::unitScanSocketWorksDirectly()
{
    QFETCH(Mode, mode);
    QUdpSocket unit;
    QVERIFY(unit.bind(QHostAddress(Unit), UnitPort));
    applyBrowserProxy(mode);
    TFrm_Communication communication;
    QVERIFY(communication.ServerActive(true, PcLocal));
    QVERIFY(communication.SndKeepAlive(Unit, UnitPort));
    QTRY_VERIFY(unit.hasPendingDatagrams());
    // An HTTP proxy carries no UDP, so an empty request list alone would prove little. The
    // datagram's arrival, with the PC's address as its sender, shows that the client's socket
    // works and is bound to that address.
    QCOMPARE(unit.receiveDatagram().senderAddress(), QHostAddress(PcLocal));
    QCOMPARE(m_proxy->requests, QStringList());
}

void TestProxyScope::openVpnProbeGoesDirectly_data()
{
    addModes();
}

void TestProxyScope::openVpnProbeGoesDirectly()
{
    QFETCH(Mode, mode);
    FakeOpenVpnPort server;
    QVERIFY(server.listen(VpnServer, 1194));
    applyBrowserProxy(mode);
    GlobalSettings.RetryPortCheck = 1;
    ServerReachability test;
    QVERIFY(test.TestOVPNTCP(1194, VpnServer));
    // The count shows that the answer came from the VPN server's own port.
    QCOMPARE(server.probes, 1);
    QCOMPARE(m_proxy->requests, QStringList());
}

void TestProxyScope::portTestAsksTheProxyForAReachableHost_data()
{
    QTest::addColumn<QString>("useProxy");
    QTest::addColumn<bool>("dontDnsCheck");
    QTest::addColumn<QString>("servername");
    QTest::addColumn<QString>("checkip");
    QTest::addColumn<QString>("proxyRequest"); // empty: the server is probed directly
    // The name needs no DNS entry: it goes to the proxy as text, and the recording proxy does not
    // look it up.
    const QString name = QStringLiteral("vpn.lab.test");
    QTest::newRow("proxy, check address") << "static" << false << name << VpnServer
                                          << QStringLiteral("CONNECT %1:1194 HTTP/1.0").arg(VpnServer);
    QTest::newRow("proxy, no check address")
        << "static" << false << name << QString() << QStringLiteral("CONNECT vpn.lab.test:1194 HTTP/1.0");
    // The default check address counts as none, so the proxy is asked for the server's name, just
    // as in the row before.
    QTest::newRow("proxy, the maker's placeholder") << "static" << false << name << DefaultVpnServerCheckIP
                                                    << QStringLiteral("CONNECT vpn.lab.test:1194 HTTP/1.0");
    QTest::newRow("no DNS check, no check address: direct to the server")
        << "none" << true << VpnServer << QString() << QString();
}

void TestProxyScope::portTestAsksTheProxyForAReachableHost()
{
    QFETCH(QString, useProxy);
    QFETCH(bool, dontDnsCheck);
    QFETCH(QString, servername);
    QFETCH(QString, checkip);
    QFETCH(QString, proxyRequest);
    FakeOpenVpnPort server;
    QVERIFY(server.listen(VpnServer, 1194));
    if (useProxy == QLatin1String("static"))
        applyBrowserProxy(Mode::StaticProxy);
    // TestServerConnection gets no settings as arguments, so here they go into GlobalSettings as
    // well as into the application proxy.
    GlobalSettings.use_proxy = useProxy;
    GlobalSettings.proxy_name = ProxyAddress;
    GlobalSettings.proxy_port = QString::number(m_proxy->port());
    GlobalSettings.dont_dnscheck = dontDnsCheck;
    GlobalSettings.vpnServerDNSIP = servername;
    GlobalSettings.vpnServerCheckIP = checkip;
    GlobalSettings.port_choice = 0;
    GlobalSettings.port = 0; // 1194
    GlobalSettings.RetryPortCheck = 1;
    ServerReachability test;
    QStringList errors;
    connect(&test, &ServerReachability::errorMessage, this, [&errors](const QString &e) { errors << e; });
    // Starts at a value that is no port choice, so the 0 expected below must have been written by
    // the call.
    int port = -1;
    QVERIFY2(test.TestServerConnection(port), qPrintable(errors.join('\n')));
    QCOMPARE(port, 0);
    QCOMPARE(m_proxy->requests, proxyRequest.isEmpty() ? QStringList() : QStringList{proxyRequest});
    // With a proxy, its 200 alone makes the test succeed: nothing is passed on, so the VPN server
    // sees no probe. Without one, the server itself must have been probed once.
    QCOMPARE(server.probes, proxyRequest.isEmpty() ? 1 : 0);
}

QTEST_GUILESS_MAIN(TestProxyScope)
#include "tst_proxy_scope.moc"
