// DNS per link through a real orvaneserv: the service runs in a network namespace of this test
// with two TAP devices, a TUN device and a veth device, and talks over a private D-Bus system bus
// (a dbus-daemon of this test, DBUS_SYSTEM_BUS_ADDRESS) to the resolved stand-in, which checks and
// records every call. Client processes (the stand-in client) set DNS and are killed: a killed
// client's DNS is reverted, another's stays; without resolved on the bus, and without a bus, the
// service logs one line and answers FAIL,-2. Where a real systemd-resolved binary is at hand
// ($VELMORA_RESOLVED, the installed one, or the one tests/service/fetch_resolved.sh unpacked),
// it runs in the namespace on the same private bus and the link's DNS is read back from it.
#include "client_standin.h"
#include "service_harness.h"

#include <QtTest>

#include <unistd.h>

namespace {
const QString Tap = QStringLiteral("vdnstap0");
const QString Tap2 = QStringLiteral("vdnstap1");
const QString Tun = QStringLiteral("vdnstun0");
const QString Veth = QStringLiteral("vdnsveth0");

// Reads a process's stdout line by line, bounded.
QByteArray nextLine(QProcess &p, int ms = 5000)
{
    QDeadlineTimer deadline(ms);
    while (!p.canReadLine() && !deadline.hasExpired() && p.state() != QProcess::NotRunning)
        p.waitForReadyRead(50);
    return p.canReadLine() ? p.readLine().trimmed() : QByteArray();
}
} // namespace

class TestLinkDnsService : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void setsDnsOnTapDevicesOnly_data();
    void setsDnsOnTapDevicesOnly();
    void revertsWhenAsked();
    void refusalOfResolvedIsReported();
    void killedClientsDnsIsReverted();
    void realResolvedTakesAndRevertsTheLinkDns();
    void withoutResolvedOneLogLine();

private:
    // What the resolved stand-in recorded since the last call.
    QStringList recorded(int waitMs = 300);
    QStringList dnsLog() const
    {
        return m_service.logEntries(QStringLiteral("vpnservicelog.txt"))
            .filter(QRegularExpression(QStringLiteral("^\\[(linkdns|cleanup)\\], ")));
    }
    bool startResolved();
    void stopResolved();
    // `busctl` on the private bus; its output, trimmed.
    QString busctl(const QStringList &arguments);
    int linkIndex(const QString &device);

    QString m_ns;
    bool m_created = false;
    QTemporaryDir m_busDir;
    QString m_busAddress;
    QProcess m_bus;
    QProcess m_resolved;
    ServiceUnderTest m_service;
};

QStringList TestLinkDnsService::recorded(int waitMs)
{
    QStringList lines;
    QDeadlineTimer deadline(waitMs);
    while (!deadline.hasExpired()) {
        m_resolved.waitForReadyRead(20);
        while (m_resolved.canReadLine())
            lines << QString::fromLocal8Bit(m_resolved.readLine().trimmed());
    }
    return lines;
}

bool TestLinkDnsService::startResolved()
{
    m_resolved.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_resolved.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), m_ns,
                                            QStringLiteral(VELMORA_RESOLVED_STANDIN), m_busAddress});
    return m_resolved.waitForStarted(5000) && nextLine(m_resolved) == "ready";
}

void TestLinkDnsService::stopResolved()
{
    if (m_resolved.state() == QProcess::NotRunning)
        return;
    m_resolved.terminate();
    if (!m_resolved.waitForFinished(5000)) {
        m_resolved.kill();
        m_resolved.waitForFinished(3000);
    }
}

QString TestLinkDnsService::busctl(const QStringList &arguments)
{
    QProcess p;
    p.start(QStringLiteral("busctl"), QStringList{QStringLiteral("--address=") + m_busAddress} + arguments);
    p.waitForFinished(10000);
    return QString::fromLocal8Bit(p.readAllStandardOutput() + p.readAllStandardError()).trimmed();
}

int TestLinkDnsService::linkIndex(const QString &device)
{
    const QString line = RunIp({QStringLiteral("-n"), m_ns, QStringLiteral("-o"), QStringLiteral("link"),
                                QStringLiteral("show"), QStringLiteral("dev"), device});
    return line.section(u':', 0, 0).toInt();
}

void TestLinkDnsService::initTestCase()
{
    m_ns = QStringLiteral("vdns-%1").arg(::getpid());
    QString error;
    if (!AddNetworkNamespace(m_ns, &error))
        QSKIP(qPrintable(QStringLiteral("network namespaces cannot be created here (needs root): ") +
                         error.trimmed()));
    m_created = true;
    const QList<QStringList> devices = {
        {"-n", m_ns, "link", "set", "lo", "up"},
        {"-n", m_ns, "tuntap", "add", "dev", Tap, "mode", "tap"},
        {"-n", m_ns, "tuntap", "add", "dev", Tap2, "mode", "tap"},
        {"-n", m_ns, "tuntap", "add", "dev", Tun, "mode", "tun"},
        {"-n", m_ns, "link", "add", Veth, "type", "veth", "peer", "name", "vdnsveth1"},
    };
    for (const QStringList &step : devices) {
        bool ok = false;
        RunIp(step, &ok, &error);
        QVERIFY2(ok, qPrintable(step.join(u' ') + QStringLiteral(": ") + error));
    }

    // The private system bus: everyone may own and call (the stand-in checks the caller itself).
    QVERIFY(m_busDir.isValid());
    // resolved runs as an unprivileged user and must reach the bus's socket.
    QVERIFY(QFile::setPermissions(m_busDir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                       QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup |
                                                       QFile::ExeGroup));
    const QString socket = m_busDir.filePath(QStringLiteral("system_bus_socket"));
    QFile config(m_busDir.filePath(QStringLiteral("system.conf")));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(
        QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig>\n"
                       "  <type>system</type>\n"
                       "  <listen>unix:path=%1</listen>\n"
                       "  <auth>EXTERNAL</auth>\n"
                       "  <policy context=\"default\">\n"
                       "    <allow user=\"*\"/>\n"
                       "    <allow own=\"*\"/>\n"
                       "    <allow send_destination=\"*\"/>\n"
                       "    <allow receive_sender=\"*\"/>\n"
                       "  </policy>\n"
                       "</busconfig>\n")
            .arg(socket)
            .toUtf8());
    config.close();
    m_bus.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_bus.start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                 QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    if (!m_bus.waitForStarted(5000))
        QFAIL("dbus-daemon cannot be started (package dbus-daemon)");
    m_busAddress = QString::fromLocal8Bit(nextLine(m_bus));
    QVERIFY2(m_busAddress.startsWith(QLatin1String("unix:path=")), qPrintable(m_busAddress));
    QVERIFY2(startResolved(), "the resolved stand-in did not take org.freedesktop.resolve1");

    QVERIFY(m_service.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath()));
    m_service.environment().insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_busAddress);
    m_service.start(7800, {}, {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), m_ns});
    QVERIFY2(m_service.waitUntilListening(), "the service in the namespace does not listen");
}

void TestLinkDnsService::cleanupTestCase()
{
    if (m_service.process().state() != QProcess::NotRunning)
        QVERIFY(m_service.stop());
    stopResolved();
    if (m_bus.state() != QProcess::NotRunning) {
        m_bus.terminate();
        if (!m_bus.waitForFinished(3000)) {
            m_bus.kill();
            m_bus.waitForFinished(3000);
        }
    }
    if (m_created) {
        bool ok = false;
        RunIp({QStringLiteral("netns"), QStringLiteral("del"), m_ns}, &ok);
        QVERIFY2(ok, "the test namespace could not be deleted");
    }
}

void TestLinkDnsService::setsDnsOnTapDevicesOnly_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QStringList>("calls");

    QTest::newRow("servers and domains")
        << "linkdns_set " + Tap + " 10.0.1.1,fd00::53 corp.example,lan" << QByteArray("reply OK|")
        << QStringList{"SetLinkDNS " + Tap + " 10.0.1.1,fd00::53",
                       "SetLinkDomains " + Tap + " corp.example,lan"};
    // A second request replaces the first, its domains included.
    QTest::newRow("servers only") << "linkdns_set " + Tap + " 10.0.1.2" << QByteArray("reply OK|")
                                  << QStringList{"SetLinkDNS " + Tap + " 10.0.1.2", "SetLinkDomains " + Tap};
    QTest::newRow("TUN device") << "linkdns_set " + Tun + " 10.0.1.1" << QByteArray("reply FAIL,-4|")
                                << QStringList{};
    QTest::newRow("veth device") << "linkdns_set " + Veth + " 10.0.1.1" << QByteArray("reply FAIL,-4|")
                                 << QStringList{};
    QTest::newRow("loopback") << QStringLiteral("linkdns_set lo 10.0.1.1") << QByteArray("reply FAIL,-4|")
                              << QStringList{};
    QTest::newRow("no such device") << QStringLiteral("linkdns_set vdnsnone 10.0.1.1")
                                    << QByteArray("reply FAIL,-4|") << QStringList{};
    QTest::newRow("host name") << "linkdns_set " + Tap + " dns.example" << QByteArray("reply FAIL,-1|")
                               << QStringList{};
}

void TestLinkDnsService::setsDnsOnTapDevicesOnly()
{
    QFETCH(QString, line);
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, calls);
    ClientStandIn client(m_ns);
    QCOMPARE(client.ask("connect 7800"), QByteArray("connected"));
    QCOMPARE(client.send(line), reply);
    QCOMPARE(recorded(), calls);
    // What the client set stays while it lives; given back here so the next row starts clean.
    if (reply == "reply OK|") {
        QCOMPARE(client.send("linkdns_revert " + Tap), QByteArray("reply OK|"));
        QCOMPARE(recorded(), QStringList{"RevertLink " + Tap});
    }
}

void TestLinkDnsService::revertsWhenAsked()
{
    ClientStandIn client(m_ns);
    QCOMPARE(client.ask("connect 7800"), QByteArray("connected"));
    QCOMPARE(client.send("linkdns_set " + Tap + " 10.0.1.1"), QByteArray("reply OK|"));
    QCOMPARE(client.send("linkdns_revert " + Tap), QByteArray("reply OK|"));
    QCOMPARE(client.send("linkdns_revert " + Tun), QByteArray("reply FAIL,-4|"));
    // The tunnel has ended and taken its device along: nothing is left to revert.
    QCOMPARE(client.send(QStringLiteral("linkdns_revert vdnsgone0")), QByteArray("reply OK|"));
    QCOMPARE(recorded(),
             QStringList({"SetLinkDNS " + Tap + " 10.0.1.1", "SetLinkDomains " + Tap, "RevertLink " + Tap}));
    // Reverted by the client itself, so nothing is reverted again when it goes.
    const qsizetype before = dnsLog().size();
    client.killHard();
    QCOMPARE(recorded(2500), QStringList());
    QCOMPARE(dnsLog().mid(before).filter(QStringLiteral("[cleanup]")), QStringList());
}

void TestLinkDnsService::refusalOfResolvedIsReported()
{
    ClientStandIn client(m_ns);
    QCOMPARE(client.ask("connect 7800"), QByteArray("connected"));
    // resolved takes the servers but not the domains: the servers alone are taken back, the
    // client hears FAIL,-3 and owns nothing.
    QCOMPARE(client.send("linkdns_set " + Tap + " 10.0.1.1 refuse.example"), QByteArray("reply FAIL,-3|"));
    QCOMPARE(recorded(),
             QStringList({"SetLinkDNS " + Tap + " 10.0.1.1",
                          QStringLiteral("refused SetLinkDomains: org.freedesktop.DBus.Error.Failed"),
                          "RevertLink " + Tap}));
    QVERIFY2(m_service.waitForLogEntry(
                 "[linkdns], set DNS 10.0.1.1 domains refuse.example on " + Tap +
                     ": FAIL,-3 SetLinkDomains: org.freedesktop.DBus.Error.Failed: told to refuse",
                 2000),
             qPrintable(dnsLog().join(u'\n')));
    const qsizetype before = dnsLog().size();
    client.killHard();
    QCOMPARE(recorded(2500), QStringList());
    QCOMPARE(dnsLog().mid(before), QStringList());
}

void TestLinkDnsService::killedClientsDnsIsReverted()
{
    ClientStandIn a(m_ns), b(m_ns);
    QCOMPARE(a.ask("connect 7800"), QByteArray("connected"));
    QCOMPARE(b.ask("connect 7800"), QByteArray("connected"));
    QCOMPARE(a.send("linkdns_set " + Tap + " 10.0.1.1 corp.example"), QByteArray("reply OK|"));
    QCOMPARE(b.send("linkdns_set " + Tap2 + " 10.0.2.1"), QByteArray("reply OK|"));
    QCOMPARE(recorded().size(), 4);
    const qsizetype before = dnsLog().size();

    const qint64 pidA = a.pid();
    a.killHard();
    QCOMPARE(recorded(3000), QStringList{"RevertLink " + Tap});
    QCOMPARE(dnsLog().mid(before),
             QStringList(QStringLiteral("[cleanup], client process %1 (uid 0) is gone: DNS "
                                        "of %2 reverted")
                             .arg(pidA)
                             .arg(Tap)));

    // b's device goes with its tunnel before b does: nothing to revert then.
    bool ok = false;
    RunIp({"-n", m_ns, "link", "del", Tap2}, &ok);
    QVERIFY(ok);
    const qint64 pidB = b.pid();
    b.killHard();
    QCOMPARE(recorded(3000), QStringList());
    QCOMPARE(
        dnsLog().mid(before + 1),
        QStringList(QStringLiteral("[cleanup], client process %1 (uid 0) is gone: DNS of %2 gone with its "
                                   "device")
                        .arg(pidB)
                        .arg(Tap2)));
    RunIp({"-n", m_ns, "tuntap", "add", "dev", Tap2, "mode", "tap"}, &ok);
    QVERIFY(ok);
}

void TestLinkDnsService::realResolvedTakesAndRevertsTheLinkDns()
{
    QString binary = qEnvironmentVariable("VELMORA_RESOLVED");
    for (const char *candidate :
         {"/lib/systemd/systemd-resolved",
          "/var/cache/velmora/systemd-resolved-bookworm/lib/systemd/systemd-resolved"})
        if (binary.isEmpty() && QFileInfo(QString::fromLatin1(candidate)).isExecutable())
            binary = QString::fromLatin1(candidate);
    if (binary.isEmpty())
        QSKIP("no systemd-resolved binary here: run tests/service/fetch_resolved.sh once, or set "
              "VELMORA_RESOLVED (the stand-in's rows above ran)");
    // resolved in place of the stand-in, in the service's network namespace and a mount namespace
    // of its own (its runtime directory a tmpfs there), as an unprivileged user that keeps only
    // what it drops at start: as root it would switch to the systemd-resolve user.
    stopResolved();
    m_resolved.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_busAddress);
    m_resolved.setProcessEnvironment(env);
    const QString script =
        QStringLiteral("mount -t tmpfs -o mode=755 tmpfs /run/systemd && mkdir -p /run/systemd/resolve && "
                       "chown 65534:65534 /run/systemd/resolve && exec setpriv --reuid=65534 --regid=65534 "
                       "--clear-groups --inh-caps=+setpcap,+net_raw --ambient-caps=+setpcap,+net_raw \"$0\"");
    m_resolved.start(QStringLiteral("ip"),
                     {QStringLiteral("netns"), QStringLiteral("exec"), m_ns, QStringLiteral("unshare"),
                      QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
                      QStringLiteral("sh"), QStringLiteral("-c"), script, binary});
    QVERIFY(m_resolved.waitForStarted(5000));
    QTRY_VERIFY2_WITH_TIMEOUT(busctl({QStringLiteral("status"), QStringLiteral("org.freedesktop.resolve1")})
                                  .contains(QLatin1String("Comm=systemd-resolve")),
                              qPrintable(QString::fromLocal8Bit(m_resolved.readAll())), 10000);
    const int index = linkIndex(Tap);
    QVERIFY(index > 0);
    const QString path = busctl({QStringLiteral("call"), QStringLiteral("org.freedesktop.resolve1"),
                                 QStringLiteral("/org/freedesktop/resolve1"),
                                 QStringLiteral("org.freedesktop.resolve1.Manager"),
                                 QStringLiteral("GetLink"), QStringLiteral("i"), QString::number(index)})
                             .section(u'"', 1, 1);
    QVERIFY2(path.startsWith(QLatin1String("/org/freedesktop/resolve1/link/")), qPrintable(path));
    const auto property = [&](const char *name) {
        return busctl({QStringLiteral("get-property"), QStringLiteral("org.freedesktop.resolve1"), path,
                       QStringLiteral("org.freedesktop.resolve1.Link"), QString::fromLatin1(name)});
    };
    QCOMPARE(property("DNS"), QStringLiteral("a(iay) 0"));

    ClientStandIn client(m_ns);
    QCOMPARE(client.ask("connect 7800"), QByteArray("connected"));
    QCOMPARE(client.send("linkdns_set " + Tap + " 10.0.1.1,fd00::53 corp.example"), QByteArray("reply OK|"));
    QCOMPARE(property("DNS"),
             QStringLiteral("a(iay) 2 2 4 10 0 1 1 10 16 253 0 0 0 0 0 0 0 0 0 0 0 0 0 0 83"));
    QCOMPARE(property("Domains"), QStringLiteral("a(sb) 1 \"corp.example\" false"));
    // resolved's own checks stand behind the service's: a TUN device is refused before it.
    QCOMPARE(client.send("linkdns_set " + Tun + " 10.0.1.1"), QByteArray("reply FAIL,-4|"));

    // The client is killed: resolved forgets what it set.
    client.killHard();
    QTRY_COMPARE_WITH_TIMEOUT(property("DNS"), QStringLiteral("a(iay) 0"), 5000);
    QCOMPARE(property("Domains"), QStringLiteral("a(sb) 0"));
    stopResolved();
}

void TestLinkDnsService::withoutResolvedOneLogLine()
{
    ClientStandIn client(m_ns);
    QCOMPARE(client.ask("connect 7800"), QByteArray("connected"));
    // resolved is not on the bus.
    stopResolved();
    qsizetype before = dnsLog().size();
    QCOMPARE(client.send("linkdns_set " + Tap + " 10.0.1.1"), QByteArray("reply FAIL,-2|"));
    QStringList lines = dnsLog().mid(before);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(QLatin1String("[linkdns], systemd-resolved does not run (SetLinkDNS: "
                                                    "org.freedesktop.DBus.Error.ServiceUnknown")) &&
                 lines.first().endsWith(": set DNS 10.0.1.1 domains (none) on " + Tap + " not applied"),
             qPrintable(lines.first()));

    // No system bus at all.
    m_bus.terminate();
    QVERIFY(m_bus.waitForFinished(5000));
    before = dnsLog().size();
    QCOMPARE(client.send("linkdns_set " + Tap + " 10.0.1.1"), QByteArray("reply FAIL,-2|"));
    lines = dnsLog().mid(before);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(
        lines.first().startsWith(QLatin1String("[linkdns], systemd-resolved does not run (no system bus: ")),
        qPrintable(lines.first()));
    // Nothing was set, so a killed client leaves nothing to revert.
    before = dnsLog().size();
    client.killHard();
    QTest::qWait(2000);
    QCOMPARE(dnsLog().mid(before), QStringList());
}

QTEST_GUILESS_MAIN(TestLinkDnsService)
#include "tst_link_dns_service.moc"
