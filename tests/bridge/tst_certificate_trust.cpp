// Certificate trust: the dialog on the first error, the certificate and chain pinned to the
// entry and written to the settings file, silent acceptance of the same texts on the next
// start, a changed chain asking again, the viewing files, refusal, the error texts and the
// removal of the trust.
#include "../portal/controller_fixture.h"
#include "client/portal/certificate_trust.h"
#include "common/ini_file.h"

#include <QtTest>

namespace {

// Answers the trust dialogs from preset fields and appends each call to calls as one text, so a
// test can check which dialogs came up, in what order and with what content.
class TrustDialogRecorder : public TrustDialogs
{
public:
    // 2 is the answer that accepts and stores the certificate in these tests; 1 refuses it.
    int answer = 2;
    bool yes = true;
    QStringList calls;
    QString certText, caText; // the viewing files' contents while the dialog is up ("-" for none)
    QString certPath, caPath;
    // The files are read inside the call because their contents matter at the moment the dialog
    // would be on screen. A file that can't be opened gives "-", which keeps it apart from an
    // existing but empty file.
    int ShowMSG(int code, const QString &host, const QString &certFile, const QString &caFile) override
    {
        calls << QStringLiteral("ShowMSG:%1,%2").arg(code).arg(host);
        certPath = certFile;
        caPath = caFile;
        auto read = [](const QString &path) {
            QFile f(path);
            return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()) : QStringLiteral("-");
        };
        certText = read(certFile);
        caText = read(caFile);
        return answer;
    }
    bool AskYesNo(const QString &text) override
    {
        calls << QStringLiteral("ask:") + text;
        return yes;
    }
    void Inform(const QString &text) override { calls << QStringLiteral("inform:") + text; }
};

// The body is a plain word, so the tests cover comparing and storing texts, not parsing a
// certificate.
const QString ServerPem = QStringLiteral("-----BEGIN CERTIFICATE-----\nSERVER\n-----END CERTIFICATE-----\n");
const QString CaPem = QStringLiteral("-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n");

// The URL carries a port and a path on purpose: the dialog is expected to get the bare host,
// portal.lab.
CertificateErrorInfo Error(const QString &server, const QString &issuers, int code = -202)
{
    CertificateErrorInfo i;
    i.code = code;
    i.url = QStringLiteral("https://portal.lab:1194/portal/index.php");
    i.serverPem = server;
    i.issuerPem = issuers;
    i.subjectName = QStringLiteral("portal.lab");
    i.issuerName = QStringLiteral("Lab CA");
    return i;
}

// Member order matters: trust is built from the form inside f and from dialogs, so both must be
// declared before it and outlive it. Of the two servers, index 1 is the selected one and index 0
// shows that a neighbouring entry stays untouched.
struct TrustFixture {
    ControllerFixture f;
    TrustDialogRecorder dialogs;
    CertificateTrust trust;
    explicit TrustFixture(const QString &version = QStringLiteral("2"))
        : f({MakeServer(QStringLiteral("other"), QStringLiteral("o.lab"), version),
             MakeServer(QStringLiteral("S"), QStringLiteral("portal.lab"), version)})
        , trust(*f.form, &dialogs)
    {
        f.form->CertDir = f.dir.path();
        // The name must be set before the next call, which brings the selected server's values
        // into GlobalSettings.
        GlobalSettings.lastSelectedServer = QStringLiteral("S");
        f.form->SetGlobalFromSelectedServer();
    }
    // Reads the settings file back as the next start would.
    void restart()
    {
        // Both globals are replaced by default objects first, so whatever a test finds afterwards
        // came out of the file. The form and the trust object live on; only the globals start
        // anew. The selected server's name is not set again either, so it must be read back too.
        GlobalSettings = tGlobal();
        ServerList = tServerList();
        ReadParameters(f.settingsFile(), GlobalSettings, ServerList, {}, ScrambleKey());
        // The fresh object has lost the data path, so it is set again before the form uses the
        // globals.
        GlobalSettings.ApplicationDataPath = f.dir.path();
        f.form->SetGlobalFromSelectedServer();
    }
};

} // namespace

class TestCertificateTrust : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs this before each test function and each data row. The name becomes the folder
    // in the expected cache/velmora/ path.
    void init() { ProgramName = QStringLiteral("velmora"); }
    void acceptedOnceThenSilentAfterRestart();
    void changedChainAsksAgain();
    void noIssuersStoresEmptyChainAndRemovesOldCaFile();
    void refusedLoadsTheErrorPageAndStoresNothing();
    void noCertificateIsNeverAcceptedSilently();
    void errorTexts_data();
    void errorTexts();
    void removingTheTrust();
};

void TestCertificateTrust::acceptedOnceThenSilentAfterRestart()
{
    TrustFixture t;
    QSignalSpy images(&t.trust, &CertificateTrust::unsecureImage);
    QVERIFY(t.trust.CertificateError(Error(ServerPem, CaPem)));
    QCOMPARE(t.dialogs.calls, QStringList({"ShowMSG:-202,portal.lab"}));
    QCOMPARE(t.dialogs.certText, ServerPem);
    QCOMPARE(t.dialogs.caText, CaPem);
    // The viewing copies are the technician's own, never in the data directory others may share.
    const QString own = t.f.dir.filePath(QStringLiteral("cache/velmora/"));
    QCOMPARE(t.dialogs.certPath, own + QStringLiteral("server.crt"));
    QCOMPARE(t.dialogs.caPath, own + QStringLiteral("ca.crt"));
    QVERIFY(!QFile::exists(t.f.dir.filePath(QStringLiteral("server.crt"))));
    // Only the selected entry is marked; the other server stays as it was.
    QVERIFY(ServerList[1].unsecure && !ServerList[0].unsecure);
    QCOMPARE(ServerList[1].certificate, ServerPem);
    QCOMPARE(images.size(), 1);
    // The signal carries the subject and the issuer, joined by a carriage return and line feed.
    QCOMPARE(images.first().first().toString(), QStringLiteral("portal.lab\r\nLab CA"));

    // The stored texts are scrambled in the file, not plain.
    QFile file(t.f.settingsFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains("BEGIN CERTIFICATE"));

    t.restart();
    // The mark is not carried over by the file: it is false after a start and is set again once
    // the error has been accepted, here without a dialog.
    QVERIFY(!ServerList[1].unsecure);
    QCOMPARE(GlobalSettings.vpnServercertificate, ServerPem);
    // Emptied so that the check below speaks of the second start alone.
    t.dialogs.calls.clear();
    QVERIFY(t.trust.CertificateError(Error(ServerPem, CaPem)));
    QVERIFY(t.dialogs.calls.isEmpty());
    QVERIFY(ServerList[1].unsecure);
}

void TestCertificateTrust::changedChainAsksAgain()
{
    TrustFixture t;
    QVERIFY(t.trust.CertificateError(Error(ServerPem, CaPem)));
    const QString otherCa = QStringLiteral("-----BEGIN CERTIFICATE-----\nCA2\n-----END CERTIFICATE-----\n");
    t.dialogs.answer = 2;
    // The server certificate is the same as before and only the issuers differ, so a match on the
    // server's own text must not be enough for silent acceptance.
    QVERIFY(t.trust.CertificateError(Error(ServerPem, otherCa, -201)));
    QCOMPARE(t.dialogs.calls.size(), 2);
    QCOMPARE(t.dialogs.calls.last(), QStringLiteral("ShowMSG:-201,portal.lab"));
    QCOMPARE(ServerList[1].ca_cert, otherCa); // replaced
}

void TestCertificateTrust::noIssuersStoresEmptyChainAndRemovesOldCaFile()
{
    TrustFixture t;
    // A leftover chain file is planted first. Without issuers it must be gone by the time the
    // dialog opens, or the user would view a chain that belongs to another certificate.
    QFile old(t.trust.caCertFile());
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();
    QVERIFY(t.trust.CertificateError(Error(ServerPem, QString())));
    QCOMPARE(t.dialogs.caText, QStringLiteral("-"));
    QVERIFY(!QFile::exists(t.trust.caCertFile()));
    // Read back from the file, the empty chain must stay empty while the certificate beside it
    // survives.
    t.restart();
    QCOMPARE(ServerList[1].certificate, ServerPem);
    QVERIFY(ServerList[1].ca_cert.isEmpty());
}

void TestCertificateTrust::refusedLoadsTheErrorPageAndStoresNothing()
{
    // Each generation gets its own fixture, so no flag or stored text of the first pass reaches
    // the second.
    for (const QString &version : {QStringLiteral("2"), QStringLiteral("1")}) {
        TrustFixture t(version);
        t.dialogs.answer = 1;
        QSignalSpy images(&t.trust, &CertificateTrust::unsecureImage);
        QVERIFY(!t.trust.CertificateError(Error(ServerPem, CaPem)));
        // The flag is set for both generations; the difference shows only at the tick below.
        QVERIFY(t.f.form->LoadV2CertErrorPageFlag);
        QVERIFY(ServerList[1].certificate.isEmpty() && !ServerList[1].unsecure);
        QVERIFY(!QFile::exists(t.f.settingsFile()));
        QCOMPARE(images.size(), 0);
        // Counted before the tick, so the comparison covers just the page loads the tick causes.
        const int loads = int(t.f.browser.loads.size());
        t.f.tick();
        // The local error page follows for generation "2" only.
        QCOMPARE(int(t.f.browser.loads.size()), loads + (version == "2" ? 1 : 0));
        if (version == "2")
            QVERIFY(t.f.browser.loads.last().endsWith("/localsites/error_cert_v2.html"));
    }
}

void TestCertificateTrust::noCertificateIsNeverAcceptedSilently()
{
    TrustFixture t;
    t.dialogs.answer = 1;
    // Nothing is stored for this server yet, so the stored and the received texts are both empty.
    // Two equal empty texts must not count as a match.
    QVERIFY(!t.trust.CertificateError(Error(QString(), QString())));
    QCOMPARE(t.dialogs.calls.size(), 1);
    QCOMPARE(t.dialogs.certText, QStringLiteral("-"));
}

void TestCertificateTrust::errorTexts_data()
{
    // Codes outside the engine's certificate range get the general text with their number.
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    // -212 and -199 are the direct neighbours of the range -211 to -200, so an off-by-one at
    // either end would show.
    QTest::newRow("-212") << -212 << "Unknown Error : -212";
    QTest::newRow("-199") << -199 << "Unknown Error : -199";
    QTest::newRow("0") << 0 << "Unknown Error : 0";
}

void TestCertificateTrust::errorTexts()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    QCOMPARE(CertificateErrorText(code), text);
    // Every code of the range has a text of its own: none falls to the general text, no two
    // share one, and each speaks of a certificate.
    QSet<QString> seen;
    for (int c = -211; c <= -200; ++c) {
        const QString t = CertificateErrorText(c);
        QVERIFY2(!t.startsWith(QLatin1String("Unknown Error")), qPrintable(QString::number(c)));
        QVERIFY2(t.contains(QLatin1String("certificate"), Qt::CaseInsensitive), qPrintable(t));
        seen.insert(t);
    }
    // -211 to -200 inclusive makes 12 codes; a smaller set would mean that two codes share a text.
    QCOMPARE(seen.size(), 12);
}

void TestCertificateTrust::removingTheTrust()
{
    TrustFixture t;
    QVERIFY(t.trust.CertificateError(Error(ServerPem, CaPem)));
    // Answering no must leave the stored certificate in place.
    t.dialogs.yes = false;
    t.trust.ImgUnsecureClick();
    QCOMPARE(ServerList[1].certificate, ServerPem);
    t.dialogs.yes = true;
    t.trust.ImgUnsecureClick();
    // The entry and the copy in GlobalSettings must both be emptied; clearing one alone would
    // leave the other holding the old certificate.
    QVERIFY(ServerList[1].certificate.isEmpty() && GlobalSettings.vpnServercertificate.isEmpty());
    QVERIFY(ServerList[1].unsecure); // until the next start
    QCOMPARE(
        t.dialogs.calls.last(),
        QStringLiteral("inform:You have deleted the trust cache for this server. Please restart your program "
                       "to make the changes valid."));
    // Shows that the removal reached the settings file and not just memory.
    t.restart();
    QVERIFY(ServerList[1].certificate.isEmpty() && ServerList[1].ca_cert.isEmpty());
    t.dialogs.calls.clear();
    // With the refusing answer, a false result together with one recorded dialog proves that the
    // user was asked again.
    t.dialogs.answer = 1;
    QVERIFY(!t.trust.CertificateError(Error(ServerPem, CaPem)));
    QCOMPARE(t.dialogs.calls.size(), 1);
}

QTEST_GUILESS_MAIN(TestCertificateTrust)
#include "tst_certificate_trust.moc"
