// The tunnel's DNS with a real OpenVPN 2.6: a server and a client run in a network namespace of
// this test (a throw-away PKI made with openssl), the server pushes dhcp-option DNS and DOMAIN,
// the client's profile has a DNS6 of its own, and the client is started as the Velmora client
// starts it (--management-up-down, no scripts). The connector on its management socket sends the
// service (a recording stand-in) linkdns_set for the tunnel's TAP device with the profile's and
// the pushed options at up, and linkdns_revert at down.
#include "fake_line_peer.h"
#include "private_netns.h"

#include "client/vpn/ovpn_connector.h"

#include <QtTest>

namespace {
// True only if the program started, ended within 30 seconds and returned 0. The working directory
// lets the callers use bare file names; the program's output is collected but not printed.
bool run(const QString &program, const QStringList &arguments, const QString &dir)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A CA, and a server and a client certificate signed by it (EC keys: made in milliseconds).
bool makePki(const QString &dir)
{
    const QString ec = QStringLiteral("ec_paramgen_curve:prime256v1");
    // Makes the CA's key and its self-signed certificate in one call. It must come first, because
    // the loop signs with both files. -nodes leaves the key without a passphrase, so that nothing
    // waits for input.
    if (!run("openssl",
             {"req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", "ca.key", "-out",
              "ca.crt", "-days", "2", "-subj", "/CN=ca"},
             dir))
        return false;
    for (const char *who : {"server", "client"}) {
        const QString name = QString::fromLatin1(who);
        QFile ext(dir + QStringLiteral("/%1.ext").arg(name));
        if (!ext.open(QIODevice::WriteOnly))
            return false;
        // Signing a request does not by itself take over extensions from it, so they are handed to
        // the signing step in a file. The purpose differs: serverAuth for the server, clientAuth
        // for the client.
        ext.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=" +
                  QByteArray(name == QLatin1String("server") ? "serverAuth" : "clientAuth") + "\n");
        // Closing writes the buffered text out before openssl reads the file.
        ext.close();
        // Two steps for each name: a key with a signing request, then the certificate signed by
        // the CA. -CAcreateserial makes the CA's serial number file if there is none yet.
        if (!run("openssl",
                 {"req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", name + ".key", "-out",
                  name + ".csr", "-subj", "/CN=" + name},
                 dir) ||
            !run("openssl",
                 {"x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                  "-CAcreateserial", "-out", name + ".crt", "-days", "2", "-extfile", name + ".ext"},
                 dir))
            return false;
    }
    return true;
}
} // namespace

class TestLinkDnsOpenVpn : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void pushedAndProfileOptionsReachTheService();

private:
    // Declared before the processes, so it is destroyed after them and they do not lose their
    // files while running.
    QTemporaryDir m_dir;
    // Members and not locals, because a failed check returns from the test function at once and
    // cleanupTestCase must still reach both processes.
    QProcess m_server, m_client;
};

void TestLinkDnsOpenVpn::initTestCase()
{
    const QString why = EnterPrivateNetworkNamespace();
    if (!why.isEmpty())
        QSKIP(qPrintable(QStringLiteral("needs a network namespace of its own: ") + why));
    QVERIFY(m_dir.isValid());
    QVERIFY2(makePki(m_dir.path()), "openssl could not make the test PKI");
}

void TestLinkDnsOpenVpn::cleanupTestCase()
{
    // After a complete run only the server is left here, since the client has ended by itself.
    // Processes that were not started are passed over.
    for (QProcess *p : {&m_client, &m_server})
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished(5000);
        }
}

void TestLinkDnsOpenVpn::pushedAndProfileOptionsReachTheService()
{
    const QString dir = m_dir.path();
    // The certificate and key names on the command line are relative to this directory.
    m_server.setWorkingDirectory(dir);
    m_server.setProcessChannelMode(QProcess::ForwardedChannels);
    m_server.start(QStringLiteral("openvpn"), {"--mode",
                                               "server",
                                               "--tls-server",
                                               "--dev",
                                               "tap",
                                               "--dev-type",
                                               "tap",
                                               "--proto",
                                               "udp",
                                               "--local",
                                               "127.0.0.1",
                                               "--lport",
                                               "11950",
                                               "--ca",
                                               "ca.crt",
                                               "--cert",
                                               "server.crt",
                                               "--key",
                                               "server.key",
                                               "--dh",
                                               "none",
                                               "--ifconfig",
                                               "10.8.0.1",
                                               "255.255.255.0",
                                               "--ifconfig-pool",
                                               "10.8.0.10",
                                               "10.8.0.20",
                                               "255.255.255.0",
                                               "--push",
                                               "route-gateway 10.8.0.1",
                                               "--push",
                                               "dhcp-option DNS 10.8.0.1",
                                               "--push",
                                               "dhcp-option DOMAIN pushed.example",
                                               "--verb",
                                               "1"});
    // Says only that the process exists, not that it is ready for clients; the long wait for the
    // first request covers the rest.
    QVERIFY(m_server.waitForStarted(5000));

    QFile password(dir + QStringLiteral("/management.pw"));
    QVERIFY(password.open(QIODevice::WriteOnly));
    // The line break ends the password in the file and is not part of it, so the connector is
    // given the text without it.
    password.write("test-secret\n");
    password.close();
    // An absolute path, because the connector in this process has another working directory than
    // the client. The password file is named relative to the client's own.
    const QString socket = dir + QStringLiteral("/management.sock");
    // As the client starts it: management hold, up/down reports, no script; the profile asks
    // for a DNS6 server of its own.
    m_client.setWorkingDirectory(dir);
    m_client.setProcessChannelMode(QProcess::ForwardedChannels);
    // --management-hold makes the client wait before it connects, so the connector can be in place
    // before the first up report. --client includes pulling options from the server, without which
    // the pushed ones would not be accepted.
    m_client.start(QStringLiteral("openvpn"), {"--client",
                                               "--dev",
                                               "tap",
                                               "--dev-type",
                                               "tap",
                                               "--proto",
                                               "udp",
                                               "--remote",
                                               "127.0.0.1",
                                               "11950",
                                               "--nobind",
                                               "--ca",
                                               "ca.crt",
                                               "--cert",
                                               "client.crt",
                                               "--key",
                                               "client.key",
                                               "--management",
                                               socket,
                                               "unix",
                                               "management.pw",
                                               "--management-up-down",
                                               "--management-hold",
                                               "--dhcp-option",
                                               "DNS6",
                                               "fd00::53",
                                               "--verb",
                                               "1"});
    QVERIFY(m_client.waitForStarted(5000));

    FakeLinePeer service;
    service.setGreeting("Welcome to Orvane server\r\n");
    service.addRule(QStringLiteral("linkdns_"), "OK\r\n");
    QVERIFY(service.listen(0));
    TForm_ovpn_connector c;
    c.setOrvaneServPort(service.port());
    // The service is connected before the tunnel comes up, so that the request has a connection to
    // go out on.
    QVERIFY(c.ConnectToOrvaneServ());
    QVERIFY(c.ConnectToMgmConOvpn(socket, QStringLiteral("test-secret")));
    // Comes last on purpose: from here on the client connects, and the up report can arrive at any
    // time.
    c.OMan_HoldRelease();

    // Allows 20 seconds for the TLS handshake, the pushed options and the setup of the device.
    QTRY_COMPARE_WITH_TIMEOUT(service.received.size(), 1, 20000);
    static const QRegularExpression set(
        QStringLiteral("^linkdns_set (tap\\d+) fd00::53,10\\.8\\.0\\.1 pushed\\.example$"));
    const QRegularExpressionMatch m = set.match(service.received.first());
    QVERIFY2(m.hasMatch(), qPrintable(service.received.first()));
    // The device is the tunnel's: the one holding the address the server gave.
    const QString device = m.captured(1);
    QProcess ip;
    // Runs in the test's namespace, where the device exists. -o puts each address on one line and
    // -4 leaves out IPv6.
    ip.start(QStringLiteral("ip"), {"-o", "-4", "addr", "show", "dev", device});
    QVERIFY(ip.waitForFinished(5000));
    // There is no retry: the address must already be on the device when the request arrives. The
    // /24 comes from the pool's netmask 255.255.255.0.
    QVERIFY2(ip.readAllStandardOutput().contains("inet 10.8.0.10/24"), qPrintable(device));

    // Asks the client through its management connection to end, so that it closes the tunnel in
    // order and still reports it. Killing the process would give no down report.
    c.OMan_SigTERM();
    QTRY_COMPARE_WITH_TIMEOUT(service.received.size(), 2, 10000);
    // Compared with the captured name, so the revert must be for the same device as the set.
    QCOMPARE(service.received.at(1), QStringLiteral("linkdns_revert ") + device);
    // Polling runs the event loop, through which QProcess learns that the client has ended.
    QTRY_VERIFY_WITH_TIMEOUT(m_client.state() == QProcess::NotRunning, 10000);
}

// A core application is enough: the sockets, timers and processes used here need an event loop but
// no display.
QTEST_GUILESS_MAIN(TestLinkDnsOpenVpn)
#include "tst_link_dns_openvpn.moc"
