// The real client against the lab's portal: a private lab instance, the client offscreen in the
// lab's "pc" namespace, a generation-"2" server entry for portal.velmora.lab on port 443 with
// the lab authority's certificate, and a static proxy that carries the browser's traffic through
// the lab's proxy. (The login form and the error page of a refused portal are proven once, in
// tst_portal_browser_e2e; the lab portal's login through the page in tests/connection.)
#include "client_home.h"
#include "https_portal.h"

#include <QRegularExpression>
#include <QtTest>

#include <unistd.h>

class TestPortalLabE2E : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void portalThroughTheLabProxy();

private:
    static QString labctl() { return LabCtl(); }
    static bool lab(const QStringList &arguments, QByteArray *output = nullptr)
    {
        return RunLabCtl(arguments, output);
    }
    QString runDirectory() const { return QStringLiteral("/run/velmora-lab/") + m_prefix; }
    QString requestLog() const
    {
        QFile f(runDirectory() + QStringLiteral("/logs/portal-requests.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    QStringList inPc() const { return {"ip", "netns", "exec", m_prefix + "-pc"}; }

    QString m_prefix;
    QByteArray m_spkiHash;
    bool m_up = false;
};

void TestPortalLabE2E::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("the lab needs root");
    QVERIFY(QFile::exists(labctl()));
    QVERIFY(QFile::exists(ClientHome::program()));
    // A private instance beside any demo lab.
    m_prefix = QStringLiteral("tp%1").arg(QCoreApplication::applicationPid() % 1000000);
    qputenv("VELMORA_LAB_PREFIX", m_prefix.toLatin1());
    // labctl sweep takes the lab down should this test be killed before its own down.
    qputenv("VELMORA_LAB_OWNER_PID", QByteArray::number(QCoreApplication::applicationPid()));
    QByteArray output;
    m_up = lab({"up", "--portal-cert", "ca"}, &output);
    QVERIFY2(m_up, output.constData());
    // The portal presents its certificate from the lab authority without the authority itself, so
    // the engine is told to trust that certificate's key.
    const QList<QSslCertificate> portal =
        QSslCertificate::fromPath(runDirectory() + QStringLiteral("/pki/portal-ca.crt"));
    QCOMPARE(portal.size(), 1);
    m_spkiHash =
        QCryptographicHash::hash(portal.first().publicKey().toDer(), QCryptographicHash::Sha256).toBase64();
}

void TestPortalLabE2E::cleanupTestCase()
{
    if (m_up)
        QVERIFY(lab({"down"}));
}

void TestPortalLabE2E::portalThroughTheLabProxy()
{
    ClientHome home;
    QVERIFY(home.ok());
    ClientServerEntry entry{QStringLiteral("portal.velmora.lab"), 2, QStringLiteral("tech@acme"),
                            QStringLiteral("Lab-Pass-1")};
    entry.proxyName = QStringLiteral("198.18.0.1");
    entry.proxyPort = QStringLiteral("8888");
    entry.proxyUser = QStringLiteral("proxy-tech");
    entry.proxyPassword = QStringLiteral("Proxy-Pass-1");
    QVERIFY(home.writeSettings(entry, false));
    QProcess *client = home.start(m_spkiHash, {}, inPc());
    QVERIFY(client->waitForStarted(5000));
    QTRY_VERIFY2_WITH_TIMEOUT(
        home.log().contains(
            "BROWSER: [LoadEnd], Status = 200, URL = https://portal.velmora.lab/portal/index.php"),
        qPrintable(home.log() + client->readAll()), 40000);
    // The page came through the proxy: it logged the tunnel request from the PC (its log may
    // trail the page by a moment).
    const auto proxied = [this] {
        QFile proxyLog(runDirectory() + QStringLiteral("/logs/peer-proxy.log"));
        QStringList lines;
        if (proxyLog.open(QIODevice::ReadOnly))
            for (const QString &line : QString::fromUtf8(proxyLog.readAll()).split(QLatin1Char('\n')))
                if (line.startsWith(QLatin1String("CONNECT")))
                    lines << line;
        return lines.join(QLatin1Char('\n'));
    };
    QTRY_VERIFY2_WITH_TIMEOUT(proxied().contains(QRegularExpression("CONNECT portal\\.velmora\\.lab:443")),
                              qPrintable(proxied()), 10000);
}

QTEST_GUILESS_MAIN(TestPortalLabE2E)
#include "tst_portal_lab_e2e.moc"
