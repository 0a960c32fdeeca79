// The client's update check against the lab's update service, run in the lab's pc namespace:
// the host name from the namespace's hosts file, the lab authority trusted. A newer release is
// offered and downloaded whole, a beta when the release is current; a cancel keeps the partial
// file and asks nothing more; a wrong checksum, a missing package and a cut connection offer
// nothing and leave no file; the Download window's figures move during a slow download.
#include "../connection/connection_lab.h"
#include "client/update/software_update.h"

#include <QTemporaryDir>
#include <QtTest>

// Starts the probe program inside the lab's network namespace and judges the update check from
// outside: by the tagged lines the probe prints, the files left in the updates folder and the
// service's request log. Each test makes a fresh updates folder before it builds the probe's
// command line, then resets the service and sets the answers it needs. The lab comes up once
// before the first test and goes down after the last, so service settings carry over unless a test
// sets them again.
class TestUpdateLabE2E : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void checkAgainstTheService_data();
    void checkAgainstTheService();
    void requestsAsTheServiceSawThem();
    void progressWindowDuringASlowDownload();

private:
    QStringList probe(const QStringList &arguments) const
    {
        // The probe's own path comes first because the list is appended to the namespace command:
        // QProcess starts the first entry of inPc(), and the rest, probe included, are its
        // arguments. m_updates must be set by now, as its path is read here.
        return QStringList{qEnvironmentVariable("VELMORA_UPDATE_PROBE"),
                           "--base",
                           "https://updates.velmora.lab/",
                           "--ca",
                           m_lab.run() + "/pki/ca.crt",
                           "--updates",
                           m_updates->path()} +
               arguments;
    }
    // The probe's output lines; empty when it did not end within 60 s.
    QStringList runProbe(const QStringList &arguments) const
    {
        QProcess p;
        // Error output goes straight to the test's own, so standard output holds just the lines
        // that are parsed below.
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(m_lab.inPc().first(), m_lab.inPc().mid(1) + probe(arguments));
        // This is also false when the program could not be started. Both cases give an empty list,
        // which fails the callers' check for a "done" line.
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished(2000);
            return {};
        }
        return QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    }
    // Gives the rest of each matching line in printed order: "download: 2" with the prefix
    // "download: " becomes "2".
    static QStringList linesWith(const QStringList &lines, const QString &prefix)
    {
        QStringList found;
        for (const QString &l : lines)
            if (l.startsWith(prefix))
                found << l.mid(prefix.size());
        return found;
    }
    // Empty when the file cannot be opened; the caller's size check catches that before it
    // compares contents.
    QByteArray package() const
    {
        QFile f(m_lab.run() + "/update-service/files/package-1048576.deb");
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    ConnectionLab m_lab{QStringLiteral("tu")};
    // Null until a test sets it. Setting it again deletes the previous folder with its files, so
    // no row sees another row's installer.
    std::unique_ptr<QTemporaryDir> m_updates;
    QTemporaryDir m_logs; // the probe's client log
};

void TestUpdateLabE2E::initTestCase()
{
    // A skip here skips the test functions as well, so they need no root check of their own.
    if (::geteuid() != 0)
        QSKIP("the lab needs root");
    // An unset variable gives an empty path, which does not exist, so a missing setting stops the
    // run here and not as empty output in each row.
    QVERIFY(QFile::exists(qEnvironmentVariable("VELMORA_UPDATE_PROBE")));
    QString why;
    QVERIFY2(m_lab.up(&why), qPrintable(why));
}

void TestUpdateLabE2E::cleanupTestCase()
{
    QVERIFY(m_lab.down());
}

void TestUpdateLabE2E::checkAgainstTheService_data()
{
    QTest::addColumn<QString>("release");
    QTest::addColumn<QString>("beta");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QString>("file"); // the installer left in the updates folder, or none
    QTest::addColumn<bool>("whole");   // and whether it is the whole package
    QTest::addColumn<int>("download"); // the download's result at the end

    // The wording comes from the client's own function; what the rows pin down is which version
    // and notes address is offered.
    const QString rel =
        NewVersionQuestion(false, "4.0.0.1", "https://updates.velmora.lab/notes/4.0.0.1.html", true);
    const QString beta =
        NewVersionQuestion(true, "4.1.0.2", "https://updates.velmora.lab/notes/4.1.0.2.html", true);
    // The boxes of a full run, in order: the offer, the install question, then the place of the
    // file. "%1" stands for the updates folder, which is made only when the row runs.
    const auto downloaded = [](const QString &question, const QString &version) {
        return QStringList{"new: " + question, "confirm: " + InstallNowText,
                           "info: " + InstallLaterPrefix + "%1/" + version + ".setup_velmora.deb"};
    };
    // Both answers are newer here and only the release is expected, so the beta counts only when
    // the release is current.
    QTest::newRow("release offered and downloaded")
        << "newer"
        << "newer" << QStringList() << downloaded(rel, "4.0.0.1") << "4.0.0.1.setup_velmora.deb" << true << 1;
    QTest::newRow("beta offered when the release is current")
        << "current"
        << "newer" << QStringList() << downloaded(beta, "4.1.0.2") << "4.1.0.2.setup_velmora.deb" << true
        << 1;
    QTest::newRow("both current") << "current"
                                  << "current" << QStringList() << QStringList{"info: " + LatestVersionText}
                                  << "" << false << -1;
    // The beta is newer, yet just the error box is expected: a failed release check ends the whole
    // check.
    QTest::newRow("release check fails with a message")
        << "error-msg"
        << "newer" << QStringList()
        << QStringList{"error: " + ServiceErrorPrefix + "Package database offline"} << "" << false << -1;
    QTest::newRow("cancel keeps the partial file, asks nothing")
        << "slow"
        << "current" << QStringList{"--cancel-after", "200000"} << QStringList{"new: " + rel}
        << "4.0.0.1.setup_velmora.deb" << false << 2;
    QTest::newRow("wrong checksum") << "bad-checksum"
                                    << "current" << QStringList() << QStringList{"new: " + rel} << "" << false
                                    << 2;
    QTest::newRow("package missing (404)")
        << "file-404"
        << "current" << QStringList() << QStringList{"new: " + rel} << "" << false << 2;
    QTest::newRow("connection cut mid-download")
        << "cut"
        << "current" << QStringList() << QStringList{"new: " + rel} << "" << false << 2;
}

void TestUpdateLabE2E::checkAgainstTheService()
{
    QFETCH(QString, release);
    QFETCH(QString, beta);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, boxes);
    QFETCH(QString, file);
    QFETCH(bool, whole);
    QFETCH(int, download);
    m_updates = std::make_unique<QTemporaryDir>();
    // The service outlives the rows, so each row sets both answers itself and does not depend on
    // the row before.
    QVERIFY(m_lab.lab({"update", "reset"}));
    QVERIFY(m_lab.lab({"update", "release", release}));
    QVERIFY(m_lab.lab({"update", "beta", beta}));
    QElapsedTimer took;
    took.start();
    const QStringList out = runProbe(arguments);
    QVERIFY2(out.contains("done"), qPrintable(out.join('\n')));
    QFile probeLog(m_logs.filePath("update-probe.log"));
    if (probeLog.open(QIODevice::ReadOnly))
        qInfo().noquote() << probeLog.readAll().right(600);
    // Stricter than the 60 s in runProbe: a run of 40 s still hands over its lines but fails here.
    QVERIFY(took.elapsed() < 30000);
    for (QString &b : boxes)
        b.replace("%1", m_updates->path());
    // Output is split at line breaks, so the probe prints a box on one line with its CR LF spelled
    // out as characters; the expected text gets the same spelling.
    QCOMPARE(linesWith(out, "box: "), QStringList(boxes).replaceInStrings("\r\n", "\\r\\n"));
    QCOMPARE(linesWith(out, "download: "), QStringList{QString::number(download)});
    const QStringList left = QDir(m_updates->path()).entryList(QDir::Files);
    QCOMPARE(left, file.isEmpty() ? QStringList() : QStringList{file});
    if (!file.isEmpty()) {
        QFile f(m_updates->filePath(file));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray got = f.readAll();
        const QByteArray full = package();
        // Without this an unreadable package would make the comparisons below work on empty data.
        QCOMPARE(full.size(), 1048576);
        if (whole) {
            QVERIFY(got == full);
        } else {
            // The cancel comes after 200000 bytes, so at least that much must be on disk. The
            // prefix check shows that the partial file has no gaps or foreign bytes.
            QVERIFY(got.size() >= 200000 && got.size() < full.size());
            QVERIFY(full.startsWith(got));
        }
    }
    // The cancelled download also ends with 2 but keeps its file, so it is told apart by its
    // arguments and left out.
    if (download == 2 && arguments.isEmpty()) {
        // The window said why before its OK.
        const QStringList progress = linesWith(out, "progress: ");
        QVERIFY(!progress.isEmpty());
        QVERIFY2(progress.last().endsWith("The file was deleted."), qPrintable(progress.last()));
    }
}

void TestUpdateLabE2E::requestsAsTheServiceSawThem()
{
    m_updates = std::make_unique<QTemporaryDir>();
    // Requests of earlier rows must go, since the whole list is compared below.
    QFile::remove(m_lab.run() + "/logs/update-requests.log");
    QVERIFY(m_lab.lab({"update", "reset"}));
    QVERIFY(m_lab.lab({"update", "release", "current"}));
    QVERIFY(m_lab.lab({"update", "beta", "newer"}));
    QVERIFY(runProbe({}).contains("done"));
    QFile log(m_lab.run() + "/logs/update-requests.log");
    QVERIFY(log.open(QIODevice::ReadOnly));
    QStringList seen;
    for (const QByteArray &line : log.readAll().split('\n')) {
        // The newline that ends the log leaves an empty last piece.
        if (line.trimmed().isEmpty())
            continue;
        const QJsonObject e = QJsonDocument::fromJson(line).object();
        seen << e.value("method").toString() + ' ' + e.value("path").toString();
        if (e.value("path").toString().startsWith("/api")) {
            // Compared whole, down to the trailing comma, so a change in how the client writes the
            // header shows here.
            QCOMPARE(e.value("accept").toString(),
                     QStringLiteral("application/json, text/plain; q=0.9, text/html;q=0.8,"));
            QCOMPARE(e.value("accept_charset").toString(), QStringLiteral("UTF-8, *;q=0.8"));
            QCOMPARE(e.value("host").toString(), QStringLiteral("updates.velmora.lab"));
        }
    }
    const QString pkg = "/files/beta/newer/velmora_4.1.0.2_amd64.deb";
    // Order counts too: the release question comes before the beta one, and the HEAD before the
    // GET of the same package.
    QCOMPARE(seen, (QStringList{"GET /api?app=ruvavorir&appversion=3.9.0.5",
                                "GET /api?app=ruvavorir&appversion=3.9.0.5&channel=beta", "HEAD " + pkg,
                                "GET " + pkg}));
}

void TestUpdateLabE2E::progressWindowDuringASlowDownload()
{
    QVERIFY2(m_lab.startDisplay(), "no private X display");
    m_updates = std::make_unique<QTemporaryDir>();
    QVERIFY(m_lab.lab({"update", "reset"}));
    QVERIFY(m_lab.lab({"update", "release", "slow"}));
    QVERIFY(m_lab.lab({"update", "rate", "131072"})); // 1 MiB in 8 s
    QProcess p;
    // The given environment replaces the inherited one, so it starts as a copy and only the
    // display settings change.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", m_lab.display());
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(m_lab.inPc().first(), m_lab.inPc().mid(1) + probe({"--ok-delay", "1500"}));
    QVERIFY(p.waitForStarted(5000));
    QByteArray id;
    QVERIFY(ConnectionLab::waitFor(
        [&] {
            for (const auto &w : m_lab.visibleWindows())
                if (w.name == "Download")
                    id = w.id;
            // The wait also ends when the probe is seen to have stopped; the id check after it
            // tells that from a found window.
            return !id.isEmpty() || p.state() == QProcess::NotRunning;
        },
        20000));
    QVERIFY(!id.isEmpty());
    // The grabs come about 1.5 s and 4 s after the window is found. At 128 KB a second that is
    // some 192 KB and 512 KB of 1024 KB, so both fall within the download.
    QThread::msleep(1500);
    const QByteArray first = m_lab.grabWindow(id);
    QThread::msleep(2500);
    const QByteArray second = m_lab.grabWindow(id);
    QVERIFY(!first.isEmpty() && !second.isEmpty());
    QVERIFY(first != second);
    // Written before the last checks, so the pictures are there even when those fail; a later run
    // overwrites them.
    const QString shots = QDir::currentPath() + "/update-screens";
    QDir().mkpath(shots);
    for (const auto &[name, png] :
         {std::pair{"download-early.png", first}, std::pair{"download-later.png", second}}) {
        QFile f(shots + '/' + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(png);
    }
    QVERIFY(p.waitForFinished(30000));
    const QStringList out = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(linesWith(out, "download: "), QStringList{"1"});
    // The figures moved: several different amounts on the way, the end reached.
    const QStringList progress = linesWith(out, "progress: ");
    QVERIFY2(progress.size() >= 5, qPrintable(progress.join('\n')));
    QVERIFY(progress.last().endsWith(DownloadFinishedText));
    // 1048576 bytes show as 1024 KB. Four such lines and the finishing one make up the minimum of
    // five asked above.
    QVERIFY(progress.filter(QRegularExpression(" KB/s, \\d+ KB of 1024 KB received$")).size() >= 4);
}

QTEST_GUILESS_MAIN(TestUpdateLabE2E)
#include "tst_update_lab_e2e.moc"
