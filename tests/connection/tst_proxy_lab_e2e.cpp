// A technician's PC behind the lab's authenticating proxy: the real client with a generation-"2"
// entry on port 1194 and a static proxy, no check address (as the lab's entry has none). The
// port test, OpenVPN and the portal's pages go through the proxy; once press1 is attached its
// serial ports, its USB device list and the unit scan on the PC's local network go direct, and
// the proxy never sees a request for the device or for a host it cannot know.
#include "../usb/usbip_fixtures.h"
#include "common/ini_file.h"
#include "connection_lab.h"

#include <QRegularExpression>
#include <QtTest>

namespace {
const LabEntry ProxyEntry = {.generation = QStringLiteral("2"),
                             .password = {},
                             .polling = false,
                             .port = -1, // the port test runs, on 1194 (index 0)
                             .proxyName = QStringLiteral("198.18.0.1"),
                             .proxyPort = QStringLiteral("8888"),
                             .proxyUser = QStringLiteral("proxy-tech"),
                             .proxyPassword = QStringLiteral("Proxy-Pass-1")};
} // namespace

class TestProxyLabE2E : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void portalThroughTheProxyDeviceServicesDirect();

private:
    // The request lines tinyproxy logged ("Request (file descriptor N): CONNECT host:port …").
    QStringList proxyRequests() const
    {
        QFile f(m_lab.run() + QStringLiteral("/logs/peer-proxy.log"));
        static const QRegularExpression request(QStringLiteral("Request \\(file descriptor \\d+\\): (.*)$"));
        QStringList lines;
        if (f.open(QIODevice::ReadOnly))
            for (const QString &line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n')))
                if (const QRegularExpressionMatch m = request.match(line); m.hasMatch())
                    lines << m.captured(1);
        return lines;
    }
    bool waitLog(const QString &text, int timeoutMs)
    {
        return ConnectionLab::waitFor([&] { return m_lab.home().log().contains(text); }, timeoutMs);
    }

    ConnectionLab m_lab{QStringLiteral("tx")};
    VhciDouble m_vhci;
    QProcess *m_client = nullptr;
};

void TestProxyLabE2E::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("the lab needs root");
    QVERIFY(QFile::exists(ClientHome::program()));
    QVERIFY(m_vhci.start());
    QString why;
    QVERIFY2(m_lab.up(&why), qPrintable(why));
    m_lab.serviceArguments = {QStringLiteral("--usb-sysfs-root"), m_vhci.root()};
    QVERIFY(m_lab.newHome(ProxyEntry));
    IniFile settings(m_lab.settingsFile());
    const QString general = QStringLiteral("GENERAL");
    settings.writeString(general, "VCOM1_name", "COM31");
    settings.writeString(general, "VCOM2_name", "COM32");
    settings.writeBool(general, "VCOM1_inactive", false);
    settings.writeBool(general, "VCOM2_inactive", false);
    // The PC's address on its local network, where the units are.
    settings.writeString(general, "ConfigBindIP", "192.168.200.1");
    QVERIFY(settings.save(true));
    QVERIFY(RunLabCtl({"units", "reset"}));
}

void TestProxyLabE2E::cleanupTestCase()
{
    if (m_client)
        m_lab.endClient(m_client);
    QVERIFY(m_lab.down());
}

void TestProxyLabE2E::cleanup()
{
    if (QTest::currentTestFailed()) {
        qWarning().noquote() << m_lab.home().log().right(12000);
        qWarning().noquote() << proxyRequests().join(QLatin1Char('\n'));
        if (m_client)
            qWarning().noquote() << m_client->readAll().right(4000);
    }
}

void TestProxyLabE2E::portalThroughTheProxyDeviceServicesDirect()
{
    ClientHome &home = m_lab.home();
    m_client = m_lab.startClient({});
    QVERIFY(m_client->waitForStarted(5000));
    const PageDriver page = m_lab.page();
    QString error;
    QVERIFY2(page.wait("!!document.forms.login && velmoraEnvironment.vpn_state === '0' && location.href", 60,
                       &error) == "\"https://portal.velmora.lab:1194/portal/index.php\"",
             qPrintable(error));
    QVERIFY(!page.eval("(() => { const f = document.forms.login; f.username.value = 'tech@acme';"
                       " f.passwd.value = 'Lab-Pass-1'; f.querySelector('[type=submit]').click();"
                       " return true; })()",
                       10, &error)
                 .isEmpty());
    QVERIFY2(page.wait("!!document.getElementById('vpn-connect')", 30, &error) == "true", qPrintable(error));
    QVERIFY(!page.eval("document.getElementById('vpn-connect').click(), true", 10, &error).isEmpty());
    QVERIFY2(page.wait("velmoraEnvironment.vpn_state === '3'", 90, &error) == "true", qPrintable(error));
    QVERIFY(home.log().contains("CONNECT V2: [ConnectedVPN], Connection established"));
    QTRY_VERIFY_WITH_TIMEOUT(m_lab.tunnelSettled(), 10000);
    QTest::qWait(1000);
    QVERIFY(!page.eval("document.querySelector('#connect-press1 [type=submit]').click(), true", 10, &error)
                 .isEmpty());
    QVERIFY2(page.wait("velmoraEnvironment.vpn_state === '4'", 90, &error) == "true", qPrintable(error));

    // The device's services: both serial ports, the USB device list and its devices.
    QVERIFY(waitLog("VCOM1: TCP connected to 192.168.100.1", 30000));
    QVERIFY(waitLog("VCOM2: TCP connected to 192.168.100.1", 30000));
    QVERIFY(waitLog("USBoverIP: [StartUSBoverIP] >> OK", 30000));
    QVERIFY(!home.log().contains("USBoverIP: [StartUSBoverIP] >> FAILED"));
    QVERIFY(!home.log().contains("Connection to the serial COM/UDP service"));
    QCOMPARE(m_vhci.attachLines().size(), 2);

    // The configuration link opens the scan on the PC's local network, which finds the units.
    QVERIFY(!page.eval("document.getElementById('config-press1').click(), true", 10, &error).isEmpty());
    QVERIFY2(waitLog("scan ended, 4 devices found, 1 matching", 30000), "no unit scan result");

    // The proxy carried the port test, OpenVPN and the pages, all for the portal's name and port;
    // nothing for the device, nothing without a host.
    const QStringList requests = proxyRequests();
    QVERIFY2(!requests.isEmpty(), "the proxy saw nothing");
    for (const QString &line : requests)
        QVERIFY2(line.contains(QLatin1String("portal.velmora.lab:1194")), qPrintable(line));
}

QTEST_GUILESS_MAIN(TestProxyLabE2E)
#include "tst_proxy_lab_e2e.moc"
