// The version check and the installer's download against an HTTP server on loopback: every
// reply to its result code and boxes, the request's form, the question and the file name, the
// download's end states (finished, cancelled, damaged, refused, cut) and the whole check.
#include "client/core/settings_types.h"
#include "client/update/software_update.h"
#include "recording_user.h"
#include "scripted_http.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

namespace {
// The same size gives the same bytes on every run, so checksums and file contents can be compared.
// The i / 977 term shifts the pattern, which would otherwise repeat every 256 bytes.
QByteArray payload(int size)
{
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 131 + i / 977) & 0xff);
    return b;
}
// Lower-case hex; downloadEnds turns it into upper case to show that the comparison ignores case.
QString sha256(const QByteArray &b)
{
    return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex());
}
// Clicks the window's OK as soon as the transfer has ended, as the person would.
void clickOkWhenDone(TFrm_Download &d)
{
    // The click is posted with a zero timer, so it runs after the code that emitted the signal has
    // returned and not in the middle of it. Without the click a visible window would keep its
    // result at -1.
    QObject::connect(&d, &TFrm_Download::changed, &d, [&d] {
        if (!d.running() && d.visible() && d.buttonText() == QLatin1String("OK"))
            QTimer::singleShot(0, &d, [&d] { d.ButtonClick(); });
    });
}
} // namespace

// The tests drive the version check, the download window and the update sequence that joins them,
// each against a fresh loopback server and a scripted user. Server and client share one thread, so
// a reply arrives only while the code under test, or a QTRY macro, runs the event loop. Answers
// have to be in the server's table before the call that asks for them.
class TestUpdate : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void replies_data();
    void replies();
    void requestFormAndRedirect();
    void unreachableService();
    void question_data();
    void question();
    void questionEscapesTheAddress();
    void fileName();
    void proxyFromSettings();
    void settingsApplied();
    void downloadEnds_data();
    void downloadEnds();
    void cancelKeepsThePartialFile();
    void progressFigures();
    void checkOffersDownloadsAndInstalls_data();
    void checkOffersDownloadsAndInstalls();
    void menuEntry_data();
    void menuEntry();
    void menuEntryWithoutService();

private:
    std::unique_ptr<ScriptedHttp> m_http;
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Runs before every data row, so requests, answers and files of one row never reach the next.
void TestUpdate::init()
{
    m_http = std::make_unique<ScriptedHttp>();
    QVERIFY(m_http->listen());
    m_dir = std::make_unique<QTemporaryDir>();
    // Sends the user's cache folder into the temporary one, so downloads stored there stay away
    // from the real cache. settingsApplied looks for its file below this path.
    qputenv("XDG_CACHE_HOME", m_dir->filePath("cache").toLocal8Bit());
}

void TestUpdate::replies_data()
{
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("silent");
    // As the rows show: 1 is a usable offer, -1 an offer with a missing or refused field, 2 up to
    // date, 3 newer than published, 5 an error from the service, 6 a reply without status and 0 no
    // usable reply.
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QString>("version");

    // The rows below change one field of this reply at a time. They copy it first, because
    // replace() works in place.
    const QByteArray full = R"({"status":"1","newappversion":"4.0.0.1","dl_path":"https://u.example/a.deb",)"
                            R"("changelog_link":"https://u.example/notes","checksum":"ab"})";
    const QString noResponse = "error: " + NoResponseText;
    QTest::newRow("newer, all four") << 200 << full << false << 1 << QStringList() << "4.0.0.1";
    // The pattern includes both quotes, so it hits the status alone and not the 1 that ends the
    // version. The status may be a string or a number.
    QTest::newRow("newer, status a number")
        << 200 << QByteArray(full).replace("\"1\"", "1") << true << 1 << QStringList() << "4.0.0.1";
    // Without a checksum the download could not be verified, so the offer is refused. The version
    // is still handed out, so a caller has to go by the result and not by a filled version.
    QTest::newRow("newer, no checksum")
        << 200
        << QByteArray(R"({"status":"1","newappversion":"4.0.0.1","dl_path":"https://u.example/a.deb",)"
                      R"("changelog_link":"x"})")
        << false << -1 << QStringList() << "4.0.0.1";
    QTest::newRow("newer, no version")
        << 200 << QByteArray(R"({"status":"1","dl_path":"x"})") << false << -1 << QStringList() << "";
    // The version becomes part of the installer's file name, where "../" would lead out of the
    // updates folder. The refused text still comes back unchanged in the output.
    QTest::newRow("newer, version with a path")
        << 200 << QByteArray(full).replace("4.0.0.1", "../../x") << false << -1 << QStringList() << "../../x";
    QTest::newRow("newer, version with a letter")
        << 200 << QByteArray(full).replace("4.0.0.1", "4.0b") << false << -1 << QStringList() << "4.0b";
    QTest::newRow("newer, address not a web address")
        << 200 << QByteArray(full).replace("https://u.example/a.deb", "file:///etc/passwd") << false << -1
        << QStringList() << "4.0.0.1";
    QTest::newRow("up to date") << 200 << QByteArray(R"({"status":"0"})") << false << 2
                                << QStringList{"info: " + LatestVersionText} << "";
    // Silent suppresses the boxes for "nothing to do"; the number 0 counts like the string "0".
    QTest::newRow("up to date, silent")
        << 200 << QByteArray(R"({"status":0})") << true << 2 << QStringList() << "";
    QTest::newRow("newer than published") << 200 << QByteArray(R"({"status":"-1"})") << false << 3
                                          << QStringList{"info: " + NewerThanPublishedText} << "";
    QTest::newRow("newer than published, silent")
        << 200 << QByteArray(R"({"status":"-1"})") << true << 3 << QStringList() << "";
    // Silent does not suppress an error that the service itself reports.
    QTest::newRow("error with msg, silent")
        << 200 << QByteArray(R"({"status":"7","msg":"Database offline"})") << true << 5
        << QStringList{"error: " + ServiceErrorPrefix + "Database offline"} << "";
    QTest::newRow("error without msg, silent") << 200 << QByteArray(R"({"status":"err"})") << true << 5
                                               << QStringList{"error: " + UnrecognizedErrorText} << "";
    QTest::newRow("error, empty msg")
        << 200 << QByteArray(R"({"status":"7","msg":""})") << false << 5 << QStringList() << "";
    // This one message is met without a box, as an empty one is, though the result is still 5.
    QTest::newRow("error, version mismatch")
        << 200 << QByteArray(R"({"status":"7","msg":"Version mismatch error"})") << false << 5
        << QStringList() << "";
    // An object without status brings the box even when silent, unlike a reply that is not JSON at
    // all, which stays quiet in that case.
    QTest::newRow("no status, silent")
        << 200 << QByteArray(R"({"msg":"x"})") << true << 6 << QStringList{noResponse} << "";
    QTest::newRow("not JSON") << 200 << QByteArray("<html>maintenance</html>") << false << 0
                              << QStringList{noResponse} << "";
    QTest::newRow("not JSON, silent")
        << 200 << QByteArray("<html>maintenance</html>") << true << 0 << QStringList() << "";
    QTest::newRow("a JSON array") << 200 << QByteArray("[1]") << false << 0 << QStringList{noResponse} << "";
    // The body alone would mean "up to date"; the HTTP status is what makes it no response.
    QTest::newRow("HTTP 500 with JSON")
        << 500 << QByteArray(R"({"status":"0"})") << false << 0 << QStringList{noResponse} << "";
}

void TestUpdate::replies()
{
    QFETCH(int, httpStatus);
    QFETCH(QByteArray, body);
    QFETCH(bool, silent);
    QFETCH(int, result);
    QFETCH(QStringList, boxes);
    QFETCH(QString, version);
    // Entered by path, so it matches whatever query the check appends.
    m_http->answers["/api"] = ScriptedAnswer{httpStatus, body};
    RecordingUser user;
    TFrm_version_control vc(&user);
    vc.setServiceUrl(QUrl(QString::fromLatin1(m_http->base())));
    QString v, dl, descr, checksum;
    QCOMPARE(vc.GetRemoteApplicationSoftwareVersion(false, silent, v, dl, descr, checksum), result);
    QCOMPARE(user.boxes, boxes);
    QCOMPARE(v, version);
    // The remaining outputs are compared only for a usable offer; for other results the test asks
    // nothing of them.
    if (result == 1) {
        QCOMPARE(dl, QStringLiteral("https://u.example/a.deb"));
        QCOMPARE(descr, QStringLiteral("https://u.example/notes"));
        QCOMPARE(checksum, QStringLiteral("ab"));
    }
}

void TestUpdate::requestFormAndRedirect()
{
    // The service's base has a path of its own; it moved, and the old address redirects.
    m_http->answers["/old/api"] = ScriptedAnswer{302, "", m_http->base() + "svc/api?moved=1"};
    m_http->answers["/svc/api"] = ScriptedAnswer{200, R"({"status":"0"})"};
    RecordingUser user;
    TFrm_version_control vc(&user);
    // The base has no slash at its end, yet the request has to go to /old/api: "api" is added
    // below the last segment and does not replace it.
    vc.setServiceUrl(QUrl(QString::fromLatin1(m_http->base()) + "old"));
    QString v, dl, descr, checksum;
    for (bool beta : {false, true})
        QCOMPARE(vc.GetRemoteApplicationSoftwareVersion(beta, true, v, dl, descr, checksum), 2);
    // Every request to the old address has the service's form; both channels were asked, and
    // each was followed to the new address.
    QSet<bool> channels;
    int followed = 0;
    for (const RecordedRequest &r : m_http->requests) {
        QCOMPARE(r.method, QByteArray("GET"));
        QCOMPARE(r.headers.value("accept"),
                 QByteArray("application/json, text/plain; q=0.9, text/html;q=0.8,"));
        QCOMPARE(r.headers.value("accept-charset"), QByteArray("UTF-8, *;q=0.8"));
        const QUrl url(QString::fromLatin1(r.target));
        // A followed request carries exactly the query of the Location header; app and appversion
        // are not added again.
        if (url.path() == QLatin1String("/svc/api")) {
            QCOMPARE(r.target, QByteArray("/svc/api?moved=1"));
            ++followed;
            continue;
        }
        QCOMPARE(url.path(), QStringLiteral("/old/api"));
        const QUrlQuery q(url);
        QCOMPARE(q.queryItemValue("app"), QStringLiteral("ruvavorir"));
        QCOMPARE(q.queryItemValue("appversion"), QStringLiteral("3.9.0.5"));
        // The release channel is asked by leaving the parameter out, not by naming it.
        const bool beta = q.hasQueryItem("channel");
        if (beta)
            QCOMPARE(q.queryItemValue("channel"), QStringLiteral("beta"));
        // The exact count catches any extra parameter sent along: two for release, three for beta.
        QCOMPARE(q.queryItems().size(), beta ? 3 : 2);
        channels.insert(beta);
    }
    // The set holds true and false only if both channels reached the old address.
    QCOMPARE(channels.size(), 2);
    QVERIFY(followed >= 2);
}

void TestUpdate::unreachableService()
{
    // A port nobody listens on: refused at once. Without an address nobody is asked and the box
    // says that no service is set up.
    QTcpServer closed;
    // Port 0 lets the system pick a free port; closing the server then leaves a number where
    // connections are refused.
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    for (const QString &base : {QStringLiteral("http://127.0.0.1:%1/").arg(port), QString()}) {
        for (bool silent : {true, false}) {
            RecordingUser user;
            TFrm_version_control vc(&user);
            if (!base.isEmpty())
                vc.setServiceUrl(QUrl(base));
            QCOMPARE(vc.serviceSetUp(), !base.isEmpty());
            // Only an upper limit, so that a connection that is not refused ends the test instead
            // of hanging it.
            vc.setTimeoutMs(10000);
            QString v, dl, descr, checksum;
            QCOMPARE(vc.GetRemoteApplicationSoftwareVersion(false, silent, v, dl, descr, checksum), 0);
            const QString box = base.isEmpty() ? "info: " + UpdateServiceNotSetUpText : "error: " + NoResponseText;
            // Silent hides both texts, while the result is 0 in all four combinations.
            QCOMPARE(user.boxes, silent ? QStringList() : QStringList{box});
        }
    }
    // The fixture's server runs too, but its address was never given to the check.
    QVERIFY(m_http->requests.isEmpty());
}

void TestUpdate::question_data()
{
    QTest::addColumn<bool>("beta");
    QTest::addColumn<bool>("link");
    QTest::addColumn<QString>("text");
    const QString offer = "There is a newer Version (4.0.0.1) available. Would you like to download it?";
    const QString anchor = "<A href=\"https://n.example/c\">Information: https://n.example/c</A>";
    QTest::newRow("release, link") << false << true << offer + "\r\n\r\n" + anchor;
    QTest::newRow("release, no link") << false << false << offer;
    // The beta text differs from the release text in two places: a banner with a space before the
    // offer, and one more line break before the link.
    QTest::newRow("beta, link") << true << true
                                << "***** BETA VERSION AVAILABLE *****\r\n " + offer + "\r\n\r\n\r\n" +
                                       anchor;
    QTest::newRow("beta, no link") << true << false << "***** BETA VERSION AVAILABLE *****\r\n " + offer;
}

void TestUpdate::question()
{
    QFETCH(bool, beta);
    QFETCH(bool, link);
    QFETCH(QString, text);
    QCOMPARE(NewVersionQuestion(beta, "4.0.0.1", "https://n.example/c", link), text);
}

// The change-notes address comes from the update service: markup in it stays text.
void TestUpdate::questionEscapesTheAddress()
{
    // The quote would end the href attribute and the tags would start markup of their own. The
    // bare & shows whether the escaping happens once: it has to become &amp; while &quot; must not
    // turn into &amp;quot;.
    const QString hostile = "https://n.example/c\"><img src=x>&<b>";
    const QString text = NewVersionQuestion(false, "4.0.0.1", hostile, true);
    QVERIFY(!text.contains("<img") && !text.contains("<b>"));
    // The address appears twice, as link target and as visible text, and both have to be escaped.
    QVERIFY(text.endsWith("<A href=\"https://n.example/c&quot;&gt;&lt;img src=x&gt;&amp;&lt;b&gt;\">"
                          "Information: https://n.example/c&quot;&gt;&lt;img src=x&gt;&amp;&lt;b&gt;</A>"));
}

void TestUpdate::fileName()
{
    // The version leads the name and the program's name follows "setup_", so the file differs for
    // each version and each program.
    QCOMPARE(InstallerFileName("/data/updates", "4.0.0.1", "client"),
             QStringLiteral("/data/updates/4.0.0.1.setup_client.deb"));
}

void TestUpdate::proxyFromSettings()
{
    const QNetworkProxy p = UpdateProxyFromSettings("static", "198.18.0.1", "8888", "u", "pw");
    QCOMPARE(p.type(), QNetworkProxy::HttpProxy);
    QCOMPARE(p.hostName(), QStringLiteral("198.18.0.1"));
    QCOMPARE(p.port(), quint16(8888));
    QCOMPARE(p.user(), QStringLiteral("u"));
    QCOMPARE(p.password(), QStringLiteral("pw"));
    // The mode decides first: "none" ignores a host that is filled in, and "static" without a host
    // falls back to no proxy.
    QCOMPARE(UpdateProxyFromSettings("none", "198.18.0.1", "8888", "", "").type(), QNetworkProxy::NoProxy);
    QCOMPARE(UpdateProxyFromSettings("static", "", "8888", "", "").type(), QNetworkProxy::NoProxy);
}

void TestUpdate::settingsApplied()
{
    // The address from the settings, the default when they name none; the updates folder below
    // the data folder, the program's name and the link switch go into the offer and the file.
    const QByteArray body = payload(1000);
    // The reply is put together here because the download address needs the port that the server
    // got in init().
    m_http->answers["/svc/api"] =
        ScriptedAnswer{200, R"({"status":"1","newappversion":"4.0.0.1","dl_path":")" + m_http->base() +
                                R"(f.deb","changelog_link":"https://n.example/c","checksum":")" +
                                sha256(body).toLatin1() + "\"}"};
    m_http->answers["/f.deb"] = ScriptedAnswer{200, body};
    RecordingUser user;
    // One yes for the offer. No answer is queued for "install now?", so that box returns false,
    // which leads to the result 11 below.
    user.newVersionAnswers = {true};
    TFrm_version_control vc(&user);
    TFrm_Download d;
    clickOkWhenDone(d);
    SoftwareUpdate update(&user, &vc, &d);
    tGlobal g;
    // Applied twice on purpose: first with default settings, then with an address, to show that
    // later settings replace the earlier ones.
    update.ApplySettings(g, "velmora");
    QVERIFY(!vc.serviceSetUp()); // no address: not set up, nobody asked
    g.UpdateServiceURL = QString::fromLatin1(m_http->base()) + "svc/";
    g.ApplicationDataPath = m_dir->filePath("shared");
    g.ShowChangelogLink = false;
    update.ApplySettings(g, "client");
    QCOMPARE(update.CheckForSWUpdates(false, false), 11);
    // With the link switched off the question has no address in it, so the empty one passed here
    // makes no difference to the text.
    QCOMPARE(user.boxes.first(), "new: " + NewVersionQuestion(false, "4.0.0.1", "", false));
    // The download is the technician's own: in his cache folder, not in the data folder.
    QVERIFY(QFileInfo::exists(m_dir->filePath("cache/velmora/updates/4.0.0.1.setup_client.deb")));
    QVERIFY(!QFileInfo::exists(m_dir->filePath("shared/updates")));
}

void TestUpdate::downloadEnds_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("rightChecksum");
    QTest::addColumn<qint64>("cutAfter");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("line");
    QTest::newRow("finished") << 200 << true << qint64(-1) << 1 << DownloadFinishedText;
    QTest::newRow("wrong checksum") << 200 << false << qint64(-1) << 2 << "does not match its checksum";
    // The expected checksum is that of the error page itself, so only the HTTP status can refuse
    // this file.
    QTest::newRow("404, checksum of the error page") << 404 << true << qint64(-1) << 2 << "HTTP 404";
    // 100000 of the 300000 announced bytes arrive before the connection closes.
    QTest::newRow("cut mid-transfer") << 200 << true << qint64(100000) << 2 << "Download failed";
}

void TestUpdate::downloadEnds()
{
    QFETCH(int, status);
    QFETCH(bool, rightChecksum);
    QFETCH(qint64, cutAfter);
    QFETCH(int, result);
    QFETCH(QString, line);
    const QByteArray body = payload(300000);
    m_http->answers["/f.deb"] = ScriptedAnswer{status, body, {}, cutAfter};
    TFrm_Download d;
    // The right checksum is given in upper case, and the check has to accept it.
    d.setExpectedChecksum(rightChecksum ? sha256(body).toUpper() : sha256("other"));
    const QString file = m_dir->filePath("4.0.0.1.setup_velmora.deb");
    QVERIFY(d.Download(QString::fromLatin1(m_http->base()) + "f.deb", "", "", file, false));
    // The HEAD is already recorded when Download() returns, so the call itself waits for it. The
    // body follows while the event loop runs below.
    QCOMPARE(m_http->requests.first().method, QByteArray("HEAD"));
    QVERIFY(d.visible());
    // -1 stands for "not readable yet", both during the transfer and while the finished window
    // waits for its OK.
    QCOMPARE(d.GetDownloadResult(), -1);
    QTRY_VERIFY_WITH_TIMEOUT(!d.running(), 10000);
    QVERIFY2(d.speedLine().contains(line), qPrintable(d.speedLine()));
    QCOMPARE(d.buttonText(), QStringLiteral("OK"));
    // The window stays until its OK; only then is the result readable.
    QCOMPARE(d.GetDownloadResult(), -1);
    d.ButtonClick();
    QVERIFY(!d.visible());
    QCOMPARE(d.GetDownloadResult(), result);
    // A refused or cut download leaves no file behind, so nothing damaged can be opened later.
    QCOMPARE(QFileInfo::exists(file), result == 1);
    if (result == 1) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), body);
    }
}

void TestUpdate::cancelKeepsThePartialFile()
{
    const QByteArray body = payload(2000000);
    // 2000000 bytes in chunks of 16384 take 123 ticks of 20 ms, about 2.5 seconds, so the cancel
    // after 50000 bytes falls well inside the transfer.
    m_http->answers["/f.deb"] = ScriptedAnswer{200, body, {}, -1, 16384, 20};
    TFrm_Download d;
    d.setExpectedChecksum(sha256(body));
    const QString file = m_dir->filePath("f.deb");
    // An existing file of that name is overwritten.
    {
        // Larger than the new body on purpose: if the old content were not cut off, the file would
        // fail the size comparison at the end.
        QFile old(file);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(5000000, 'x'));
    }
    QVERIFY(d.Download(QString::fromLatin1(m_http->base()) + "f.deb", "", "", file, false));
    QTRY_VERIFY_WITH_TIMEOUT(d.progressPosition() > 50000, 10000);
    QCOMPARE(d.buttonText(), QStringLiteral("Cancel"));
    // The close box only hides: the transfer goes on.
    d.CloseBoxClick();
    QVERIFY(!d.visible());
    QVERIFY(d.running());
    QCOMPARE(d.GetDownloadResult(), -1);
    // The same button cancels while the transfer runs, even with the window hidden.
    d.ButtonClick();
    QTRY_VERIFY_WITH_TIMEOUT(!d.running(), 5000);
    // The window is hidden already, so the result is readable without a further OK.
    QCOMPARE(d.GetDownloadResult(), 2);
    QVERIFY(QFileInfo::exists(file));
    // Unlike a failed download, a cancelled one keeps the bytes received so far.
    QVERIFY(QFileInfo(file).size() > 0);
    QVERIFY(QFileInfo(file).size() < body.size());
}

void TestUpdate::progressFigures()
{
    const QByteArray body = payload(400 * 1024);
    // 400 KB in chunks of 32 KB take 13 ticks of 30 ms, which leaves time for several progress
    // lines.
    m_http->answers["/f.deb"] = ScriptedAnswer{200, body, {}, -1, 32 * 1024, 30};
    TFrm_Download d;
    d.setExpectedChecksum(sha256(body));
    QStringList lines;
    connect(&d, &TFrm_Download::changed, this, [&] { lines << d.speedLine(); });
    QVERIFY(
        d.Download(QString::fromLatin1(m_http->base()) + "f.deb", "", "", m_dir->filePath("f.deb"), true));
    QVERIFY(!d.visible()); // silent: no window
    QCOMPARE(d.speedLine(), QStringLiteral("0 KB/s"));
    QCOMPARE(d.fileLabel(), QStringLiteral("Download:f.deb"));
    QTRY_VERIFY_WITH_TIMEOUT(!d.running(), 10000);
    // A silent download has no window to confirm, so the result can be read as soon as it ends.
    QCOMPARE(d.GetDownloadResult(), 1);
    QCOMPARE(d.progressMaximum(), qint64(body.size()));
    QCOMPARE(d.progressPosition(), qint64(body.size()));
    QCOMPARE(d.progressHint(), QStringLiteral("400 KB of 400 KB"));
    // The opening "0 KB/s" and the closing text do not match and are skipped below.
    const QRegularExpression figures("^(\\d+) KB/s, (\\d+) KB of 400 KB received$");
    QList<int> received;
    for (const QString &l : lines) {
        const auto m = figures.match(l);
        if (m.hasMatch())
            received << m.captured(2).toInt();
    }
    QVERIFY2(received.size() >= 3, qPrintable(lines.join('|')));
    // Equal neighbours are allowed, since two signals may report the same amount.
    QVERIFY(std::is_sorted(received.begin(), received.end()));
    // A first figure below the total shows that progress was reported during the transfer and not
    // only at its end.
    QVERIFY(received.first() < 400);
    // No time elapsed gives 0 instead of a division by zero.
    QCOMPARE(DownloadSpeed(5000, 0), qint64(0));
    // 3145728 bytes in 1500 ms are 2097152 bytes per second, which the next line shows as 2048
    // KB/s.
    QCOMPARE(DownloadSpeed(3 * 1024 * 1024, 1500), qint64(2097152));
    QCOMPARE(DownloadSpeedLine(2097152, 1536 * 1024, 4096 * 1024),
             QStringLiteral("2048 KB/s, 1536 KB of 4096 KB received"));
}

void TestUpdate::checkOffersDownloadsAndInstalls_data()
{
    // Both lists are queues for the scripted user; an empty one answers no.
    QTest::addColumn<QList<bool>>("newVersion");
    QTest::addColumn<QList<bool>>("install");
    QTest::addColumn<bool>("handlerStarts");
    QTest::addColumn<bool>("rightChecksum");
    // 10 is "install now", 11 "install later", and 1 an offer that did not lead to an installer
    // ready to use.
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("closes");
    QTest::addColumn<QString>("tamper"); // what happens to the file while "install now?" is asked
    QTest::newRow("declined") << QList<bool>{false} << QList<bool>{} << true << true << 1 << 0 << "";
    QTest::newRow("install now") << QList<bool>{true} << QList<bool>{true} << true << true << 10 << 1 << "";
    // The result stays 10, but the main window must not close when the installer could not be
    // started.
    QTest::newRow("install now, handler fails")
        << QList<bool>{true} << QList<bool>{true} << false << true << 10 << 0 << "";
    QTest::newRow("install later") << QList<bool>{true} << QList<bool>{false} << true << true << 11 << 0 << "";
    // A yes is queued but never used: after a wrong checksum "install now?" is not asked.
    QTest::newRow("damaged download") << QList<bool>{true} << QList<bool>{true} << true << false << 1 << 0 << "";
    // The checked bytes are checked again right before the hand-over.
    QTest::newRow("installer rewritten after the check")
        << QList<bool>{true} << QList<bool>{true} << true << true << 1 << 0 << "rewrite";
    // The link leads to a copy with the same bytes, so a checksum alone would not tell the
    // difference.
    QTest::newRow("installer replaced by a link")
        << QList<bool>{true} << QList<bool>{true} << true << true << 1 << 0 << "link";
}

void TestUpdate::checkOffersDownloadsAndInstalls()
{
    QFETCH(QList<bool>, newVersion);
    QFETCH(QList<bool>, install);
    QFETCH(bool, handlerStarts);
    QFETCH(bool, rightChecksum);
    QFETCH(int, result);
    QFETCH(int, closes);
    QFETCH(QString, tamper);
    const QByteArray body = payload(200000);
    const QByteArray reply = R"({"status":"1","newappversion":"4.0.0.1","dl_path":")" + m_http->base() +
                             R"(f.deb","changelog_link":"https://n.example/c","checksum":")" +
                             (rightChecksum ? sha256(body) : sha256("x")).toLatin1() + "\"}";
    m_http->answers["/api"] = ScriptedAnswer{200, reply};
    m_http->answers["/f.deb"] = ScriptedAnswer{200, body};
    RecordingUser user;
    user.newVersionAnswers = newVersion;
    user.confirmAnswers = install;
    user.handlerStarts = handlerStarts;
    TFrm_version_control vc(&user);
    vc.setServiceUrl(QUrl(QString::fromLatin1(m_http->base())));
    TFrm_Download d;
    clickOkWhenDone(d);
    SoftwareUpdate update(&user, &vc, &d);
    update.setUpdatesFolder(m_dir->path());
    update.setProgramName("velmora");
    QSignalSpy close(&update, &SoftwareUpdate::closeMainWindow);
    const QString file = m_dir->filePath("4.0.0.1.setup_velmora.deb");
    // Runs inside the confirmation box, after the download was checked and before the answer is
    // given, which is the gap that the second check covers.
    user.onConfirm = [&] {
        if (tamper == "rewrite") {
            // ReadWrite keeps the rest of the file, so its size stays at 200000 and only the
            // content differs.
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadWrite));
            f.seek(100);
            f.write("other bytes");
        } else if (tamper == "link") {
            QFile::copy(file, file + ".copy");
            QFile::remove(file);
            QVERIFY(QFile::link(file + ".copy", file));
        }
    };
    QCOMPARE(update.CheckForSWUpdates(false, false), result);
    QStringList expected{"new: " + NewVersionQuestion(false, "4.0.0.1", "https://n.example/c", true)};
    if (result == 10)
        expected << "confirm: " + InstallNowText;
    // A tampered file ends in the error box although the user said yes, and the opened list below
    // stays empty.
    if (!tamper.isEmpty())
        expected << "confirm: " + InstallNowText << "error: " + InstallerChangedText;
    if (result == 11)
        expected << "confirm: " + InstallNowText << "info: " + InstallLaterPrefix + file;
    QCOMPARE(user.boxes, expected);
    // The file is recorded before the handler reports success or failure, so it is listed for the
    // failing handler too.
    QCOMPARE(user.opened, result == 10 ? QStringList{file} : QStringList());
    QCOMPARE(close.size(), closes);
    // A declined offer never creates the file and a damaged download is removed; a tampered file
    // stays. For the link, exists() follows it to the copy.
    QCOMPARE(QFileInfo::exists(file), result >= 10 || !tamper.isEmpty());
}

void TestUpdate::menuEntry_data()
{
    QTest::addColumn<QByteArray>("release");
    QTest::addColumn<QByteArray>("beta"); // empty: the beta check finds nobody
    QTest::addColumn<QStringList>("boxes");
    const QByteArray betaOffer =
        R"({"status":"1","newappversion":"4.1.0.2","dl_path":"https://u.example/b.deb",)"
        R"("changelog_link":"https://n.example/b","checksum":"ab"})";
    // The same offer with another version, so the version in the box tells which channel was used.
    const QByteArray releaseOffer = QByteArray(betaOffer).replace("4.1.0.2", "4.0.0.1");
    // No answer is queued, so the offer counts as declined and nothing is downloaded.
    QTest::newRow("release offered, no beta check")
        << releaseOffer << QByteArray(R"({"status":"0"})")
        << QStringList{"new: " + NewVersionQuestion(false, "4.0.0.1", "https://n.example/b", true)};
    QTest::newRow("release current, beta offered")
        << QByteArray(R"({"status":"0"})") << betaOffer
        << QStringList{"new: " + NewVersionQuestion(true, "4.1.0.2", "https://n.example/b", true)};
    QTest::newRow("both current") << QByteArray(R"({"status":"0"})") << QByteArray(R"({"status":"0"})")
                                  << QStringList{"info: " + LatestVersionText};
    QTest::newRow("ahead of release, beta current")
        << QByteArray(R"({"status":"-1"})") << QByteArray(R"({"status":"0"})")
        << QStringList{"info: " + LatestVersionText};
    // The failed beta check shows its own error, and the release result is still reported
    // afterwards.
    QTest::newRow("beta check without connection")
        << QByteArray(R"({"status":"0"})") << QByteArray()
        << QStringList{"error: " + NoResponseText, "info: " + LatestVersionText};
    // Started by hand, the check always ends in a box: also when the service does not answer.
    QTest::newRow("release check without connection")
        << QByteArray() << QByteArray(R"({"status":"0"})") << QStringList{"error: " + NoResponseText};
    QTest::newRow("release error, no beta check")
        << QByteArray(R"({"status":"9","msg":"down"})") << QByteArray(R"({"status":"0"})")
        << QStringList{"error: " + ServiceErrorPrefix + "down"};
}

void TestUpdate::menuEntry()
{
    QFETCH(QByteArray, release);
    QFETCH(QByteArray, beta);
    QFETCH(QStringList, boxes);
    // One service answers both channels; an empty beta reply closes the connection unanswered.
    ScriptedAnswer releaseAnswer{200, release};
    releaseAnswer.drop = release.isEmpty();
    // The whole target is the key, so the order of the parameters matters. A request in any other
    // form would get a 404 and fail the row.
    m_http->answers["/api?app=ruvavorir&appversion=3.9.0.5"] = releaseAnswer;
    ScriptedAnswer betaAnswer{200, beta};
    betaAnswer.drop = beta.isEmpty();
    m_http->answers["/api?app=ruvavorir&appversion=3.9.0.5&channel=beta"] = betaAnswer;
    RecordingUser user;
    TFrm_version_control vc(&user);
    vc.setServiceUrl(QUrl(QString::fromLatin1(m_http->base())));
    TFrm_Download d;
    SoftwareUpdate update(&user, &vc, &d);
    update.setUpdatesFolder(m_dir->path());
    update.setProgramName("velmora");
    update.CheckUpdatesClick();
    QCOMPARE(user.boxes, boxes);
    // The release channel first; the beta channel only when the release is current or behind.
    QVERIFY(!m_http->requests.isEmpty());
    QVERIFY(!m_http->requests.first().target.contains("channel"));
    int releaseRequests = 0, betaRequests = 0;
    for (const RecordedRequest &r : m_http->requests)
        ++(r.target.contains("channel=beta") ? betaRequests : releaseRequests);
    // A dropped connection is asked once more by the network stack itself.
    QVERIFY(release.isEmpty() ? releaseRequests >= 1 : releaseRequests == 1);
    // The beta channel is due after status "0" or "-1" only. The search for "1" includes its
    // quotes, so it finds an offer but not "-1", and neither the version's last digit.
    const bool betaAsked =
        !release.isEmpty() && !release.contains("\"status\":\"9\"") && !release.contains("\"1\"");
    QCOMPARE(betaRequests > 0, betaAsked);
}

void TestUpdate::menuEntryWithoutService()
{
    // A stock installation names no update service: the menu entry says so and asks nobody.
    RecordingUser user;
    TFrm_version_control vc(&user);
    TFrm_Download d;
    SoftwareUpdate update(&user, &vc, &d);
    // Default settings carry no service address, which is the state this test needs.
    update.ApplySettings(tGlobal(), "velmora");
    update.CheckUpdatesClick();
    QCOMPARE(user.boxes, QStringList{"info: " + UpdateServiceNotSetUpText});
    QVERIFY(m_http->requests.isEmpty());
}

// Runs on QCoreApplication: sockets and timers get their event loop, and no display is needed.
QTEST_GUILESS_MAIN(TestUpdate)
#include "tst_update.moc"
