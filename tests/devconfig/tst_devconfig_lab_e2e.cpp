// The real client in a private lab instance under a private X display: the portal page's
// configuration download for press1 opens the scan and transfer dialog, which finds the lab's
// units on the PC's local network, picks the unit, and transfers, activates and reboots it; the
// dialog's pages and the protocol's debug window are captured on the way. The same client then
// meets the failures of the transfer (each shows its message and marks its step row) and a
// "CANCEL" in the middle of it; the dialog is driven by its keyboard shortcuts throughout, and
// what it did is read from the client log.
#include "../connection/connection_lab.h"
#include "common/ini_file.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {
const QString DialogName = QStringLiteral("^Unit on network");
const LabEntry PageEntry = {
    .generation = QStringLiteral("2"), .password = {}, .polling = false, .port = 2, .serverfile = {}};
const QByteArray PressConfig = "[unit]\nname=Press-Line-1\n";
const QString PressFile = QStringLiteral("VR-200.1122334455.Press-Line-1.zelq");
const QString PressSerial = QStringLiteral("1122334455");
// The wait for the unit after its reboot: 3 attempts instead of 41 (the fixed 20 s pause stays).
const int WaitAttempts = 3;

enum class Fault { FirmwareTooOld, SilentMidTransfer, FileGone, NoLanAddress, UnitStaysDown };
} // namespace

class TestDevconfigLabE2E : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void portalConfigurationIsTransferredToTheUnit();
    void failureShowsItsMessageAndMarksItsRow_data();
    void failureShowsItsMessageAndMarksItsRow();
    void cancelStopsAfterTheRunningStep();

private:
    // The configurations the portal hands over are the technician's own downloads.
    QString downloadDir() const { return m_lab.home().path() + "/cache/velmora"; }
    // The client log from `from` on, and the client's device configuration lines in it.
    qsizetype logSize() const { return m_lab.home().log().size(); }
    QString logSince(qsizetype from) const { return m_lab.home().log().mid(from); }
    static QStringList dialogLines(const QString &log)
    {
        QStringList lines;
        for (const QString &l : log.split(QLatin1Char('\n')))
            if (const qsizetype at = l.indexOf(QLatin1String("Device configuration: ")); at >= 0)
                lines << l.mid(at + 22).trimmed();
        return lines;
    }
    // The dialog scanning for the unit the portal's link names, then on its configure page
    // ("go >>" after the scan matched it). Kept open between cases for the same unit.
    bool openDialogFor(const QString &serial, const QString &name);
    bool clickConfigurationLink(const QString &serial, const QString &name) const
    {
        QString error;
        const QString link = QStringLiteral("index.php?option=com_kelvorn&action=tounit&serial=%1&unitname=%2"
                                            "&devicetype=VR-200&id=press1")
                                 .arg(serial, name);
        return !m_lab.page()
                    .eval("(() => { const a = document.createElement('a'); a.href = '" + link +
                              "'; document.body.appendChild(a); a.click(); return true; })()",
                          10, &error)
                    .isEmpty();
    }
    bool writePressFile(const QByteArray &content) const
    {
        QFile f(downloadDir() + "/" + PressFile);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
    }

    int xdotool(const QStringList &arguments, QByteArray *output = nullptr) const
    {
        return m_lab.onDisplay(QStringLiteral("xdotool"), arguments, output);
    }
    QByteArray findWindow(const QString &name, int timeoutMs) const
    {
        QElapsedTimer t;
        t.start();
        for (int round = 0; round < 1000 && t.elapsed() < timeoutMs; ++round) {
            QByteArray ids;
            if (xdotool({"search", "--onlyvisible", "--name", name}, &ids) == 0 && !ids.trimmed().isEmpty())
                return ids.trimmed().split('\n').first();
            QTest::qWait(250);
        }
        return {};
    }
    bool keys(const QByteArray &window, const QStringList &keys) const
    {
        return xdotool({"windowfocus", "--sync", QString::fromLatin1(window)}) == 0 &&
               xdotool(QStringList{"key", "--delay", "150"} + keys) == 0;
    }
    // A capture of the window, kept for the report and checked to show something.
    QImage shoot(const QByteArray &window, const QString &name) const
    {
        // No window manager: the window is raised over the others before it is captured.
        xdotool({"windowraise", QString::fromLatin1(window)});
        QTest::qWait(300);
        const QByteArray png = m_lab.grabWindow(window);
        const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR", QDir::tempPath());
        QFile f(dir + "/devconfig-" + name + ".png");
        if (f.open(QIODevice::WriteOnly))
            f.write(png);
        return QImage::fromData(png, "PNG");
    }
    static QJsonObject unit(const QString &serial)
    {
        QByteArray out;
        if (!RunLabCtl({"units", "json"}, &out))
            return {};
        for (const QJsonValue &v : QJsonDocument::fromJson(out).array())
            if (v.toObject()["serial"].toString() == serial)
                return v.toObject();
        return {};
    }

    ConnectionLab m_lab{QStringLiteral("de")};
    QProcess *m_client = nullptr;
    QByteArray m_dialog; // the dialog's window
    QString m_dialogFor; // the unit whose configure page it shows, empty when unknown
};

void TestDevconfigLabE2E::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("the lab needs root");
    QVERIFY(QFile::exists(ClientHome::program()));
    QString why;
    QVERIFY2(m_lab.up(&why), qPrintable(why));
    QVERIFY2(m_lab.startDisplay(), "no private X display");
}

void TestDevconfigLabE2E::cleanupTestCase()
{
    if (m_client)
        m_lab.endClient(m_client);
    m_client = nullptr;
    QVERIFY(m_lab.down());
}

// One client serves every case; a failed case leaves no message box behind and lets the next
// one scan afresh.
void TestDevconfigLabE2E::cleanup()
{
    if (!QTest::currentTestFailed() || !m_client)
        return;
    qInfo().noquote() << "client log:\n" << m_lab.home().log() << "\nclient output:\n" << m_client->readAll();
    const QByteArray message = findWindow(QStringLiteral("^Message from"), 500);
    if (!message.isEmpty())
        keys(message, {"Escape"});
    m_dialogFor.clear();
}

bool TestDevconfigLabE2E::openDialogFor(const QString &serial, const QString &name)
{
    if (m_dialogFor == serial && !findWindow(DialogName, 500).isEmpty())
        return true;
    m_dialogFor.clear();
    const qsizetype from = logSize();
    if (!clickConfigurationLink(serial, name))
        return false;
    m_dialog = findWindow(DialogName, 30000);
    if (m_dialog.isEmpty())
        return false;
    // Two units share an address: the scan's warning box, closed before the dialog goes on.
    const QByteArray attention = findWindow(QStringLiteral("^Attention$"), 8000);
    if (attention.isEmpty() || !keys(attention, {"Escape"}))
        return false;
    QElapsedTimer t;
    t.start();
    while (!logSince(from).contains(QLatin1String("scan ended, 4 devices found, 1 matching")) &&
           t.elapsed() < 15000)
        QTest::qWait(200);
    if (!logSince(from).contains(QLatin1String("scan ended, 4 devices found, 1 matching")))
        return false;
    if (!keys(m_dialog, {"alt+g"}))
        return false;
    QTest::qWait(300);
    m_dialogFor = serial;
    return true;
}

void TestDevconfigLabE2E::portalConfigurationIsTransferredToTheUnit()
{
    QVERIFY(m_lab.newHome(PageEntry));
    ClientHome &home = m_lab.home();
    const QString dataDir = home.path() + "/data/Brakstad/Velmora";
    {
        // The PC's address on its local network is the one the units are reached by.
        IniFile ini(dataDir + "/velmora.INI");
        ini.writeString(QStringLiteral("GENERAL"), QStringLiteral("ConfigBindIP"),
                        QStringLiteral("192.168.200.1"));
        QVERIFY(ini.save(true));
    }
    QVERIFY(RunLabCtl({"units", "reset"}));
    home.setStartEnvironment(QStringLiteral("VELMORA_UNIT_WAIT_ATTEMPTS"), QString::number(WaitAttempts));
    QProcess *client = m_client = m_lab.startClientOnDisplay();
    QVERIFY(client->waitForStarted(5000));
    // The portal's self-signed certificate: "Connect Insecurely".
    const QByteArray question = findWindow(QStringLiteral("^Connect to Server$"), 60000);
    QVERIFY(!question.isEmpty());
    QVERIFY(keys(question, {"Tab", "space"}));
    const PageDriver page = m_lab.page();
    QString error;
    QVERIFY2(page.wait("!!document.forms.login", 60, &error) == "true", qPrintable(error));
    QVERIFY(!page.eval("(() => { const f = document.forms.login; f.username.value = 'tech@acme';"
                       " f.passwd.value = 'Lab-Pass-1'; f.querySelector('[type=submit]').click(); return "
                       "true; })()",
                       10, &error)
                 .isEmpty());
    QVERIFY2(page.wait("!!document.getElementById('config-press1')", 30, &error) == "true",
             qPrintable(error));
    // The page shows whether it is dimmed while the dialog is up.
    page.eval("window.velmoraDim = []; window.makeTransparent = () => velmoraDim.push('dim');"
              " window.clearTransparent = () => velmoraDim.push('clear'); true");
    QVERIFY(!page.eval("document.getElementById('config-press1').click(), true", 10, &error).isEmpty());

    // The download lands in the data directory and opens the dialog, which scans.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(downloadDir() + "/" + PressFile), 30000);
    const QByteArray dialog = findWindow(DialogName, 30000);
    QVERIFY2(!dialog.isEmpty(), "the scan and transfer dialog did not appear");
    QCOMPARE(page.eval("velmoraDim.join(',')"), QByteArray("\"dim\""));
    QFile stored(downloadDir() + "/" + PressFile);
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QCOMPARE(stored.readAll(), PressConfig);
    // Five ticks and 800 ms; then the unit's row is matched and "go >>" leads on.
    // The same-address warning of this scan is a box of its own; Escape closes it.
    const QByteArray attention = findWindow(QStringLiteral("^Attention$"), 8000);
    QVERIFY2(!attention.isEmpty(), "no same-address warning");
    QTRY_VERIFY_WITH_TIMEOUT(home.log().contains(QLatin1String("scan ended, 4 devices found, 1 matching")),
                             15000);
    QVERIFY(keys(attention, {"Escape"}));
    QTRY_VERIFY_WITH_TIMEOUT(findWindow(QStringLiteral("^Attention$"), 300).isEmpty(), 5000);
    const QImage scanPage = shoot(dialog, QStringLiteral("scan-page"));
    QVERIFY(!scanPage.isNull());
    QCOMPARE(scanPage.size(), QSize(900, 560));
    QVERIFY(keys(dialog, {"alt+g"}));
    QTest::qWait(500);
    QVERIFY(keys(dialog, {"alt+s"}));
    // Firmware, transfer, activation, reboot and the fixed 20 s pause, then the unit answers.
    QTRY_VERIFY_WITH_TIMEOUT(unit("1122334455")["reboots"].toInt() == 1, 20000);
    const QImage running = shoot(dialog, QStringLiteral("transfer-running"));
    QVERIFY(!running.isNull());
    QTRY_VERIFY_WITH_TIMEOUT(home.log().contains(QLatin1String("transfer ended in state 6")), 30000);
    const QImage finished = shoot(dialog, QStringLiteral("transfer-finished"));
    QVERIFY(!finished.isNull());

    const QJsonObject u = unit("1122334455");
    QCOMPARE(u["file"].toObject()["name"].toString(), PressFile);
    QCOMPARE(u["file"].toObject()["size"].toInt(), PressConfig.size());
    QCOMPARE(u["file"].toObject()["sha256"].toString(),
             QString::fromLatin1(QCryptographicHash::hash(PressConfig, QCryptographicHash::Sha256).toHex()));
    QCOMPARE(u["activations"].toArray().size(), 1);
    QCOMPARE(u["activations"].toArray().at(0).toObject()["command"].toString(),
             "/bin/config_man.sh /var/tmp/" + PressFile);
    QCOMPARE(u["reboots"].toInt(), 1);
    // No other unit was touched.
    QCOMPARE(unit("4400330003")["reboots"].toInt(), 0);
    QVERIFY(unit("4400330003")["file"].isNull());

    // The keys still act after the transfer: the debug window on Ctrl+Alt+Shift+D shows the
    // trace of the scan and the transfer, and Alt+G on "Finished" closes the dialog, after which
    // the page is no longer dimmed.
    QVERIFY(findWindow(QStringLiteral("^Quirrel - Debug$"), 300).isEmpty());
    QVERIFY(keys(dialog, {"ctrl+alt+shift+d"}));
    const QByteArray debug = findWindow(QStringLiteral("^Quirrel - Debug$"), 10000);
    QVERIFY2(!debug.isEmpty(), "no debug window");
    QVERIFY(!shoot(debug, QStringLiteral("debug-window")).isNull());
    QVERIFY(keys(dialog, {"alt+g"}));
    QTRY_VERIFY_WITH_TIMEOUT(findWindow(DialogName, 500).isEmpty(), 10000);
    QCOMPARE(page.eval("velmoraDim.join(',')"), QByteArray("\"dim,clear\""));
    const QStringList lines = dialogLines(home.log());
    QVERIFY2(lines.contains(QStringLiteral("transfer ended in state 6")), qPrintable(lines.join('\n')));
    QVERIFY2(!lines.join('\n').contains(QLatin1String(" failed")), qPrintable(lines.join('\n')));
}

void TestDevconfigLabE2E::failureShowsItsMessageAndMarksItsRow_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("failedRow");
    QTest::addColumn<QString>("message"); // as the log writes it: CR LF as a blank
    // Old-Press answers 3.2.0, one below what its family takes.
    QTest::newRow("firmware too old")
        << int(Fault::FirmwareTooOld) << "4400330003"
        << "Old-Press" << 0
        << "The device has an older firmware version. (Version 3.2.0 -- build 2026) Please update the device "
           "to the newest version first!";
    // Five blocks; the unit answers two of them.
    QTest::newRow("unit silent mid-transfer")
        << int(Fault::SilentMidTransfer) << PressSerial << "Press-Line-1" << 1
        << "An error occured while transfering the configuration file. Please check if the device is powered "
           "on!";
    QTest::newRow("configuration file gone") << int(Fault::FileGone) << PressSerial << "Press-Line-1" << 1
                                             << "The config does not exists here. Please check file = %1";
    // The unit goes silent while it carries out the activation: its address is not read.
    QTest::newRow("no LAN address") << int(Fault::NoLanAddress) << PressSerial << "Press-Line-1" << 3
                                    << "An error occured while getting the IP-Address of the device. Please "
                                       "initiate the reboot manually.";
    // The unit stays silent for a minute after its reboot: 20 s pause, then every attempt fails.
    QTest::newRow("unit stays down after the reboot")
        << int(Fault::UnitStaysDown) << PressSerial << "Press-Line-1" << 4
        << "An error occured while waiting for the device to come up. Please check if the device is powered "
           "on "
           "and plugged to the network!";
}

void TestDevconfigLabE2E::failureShowsItsMessageAndMarksItsRow()
{
    QFETCH(int, fault);
    QFETCH(QString, serial);
    QFETCH(QString, name);
    QFETCH(int, failedRow);
    QFETCH(QString, message);
    QVERIFY2(m_client && m_client->state() == QProcess::Running, "the client of the first case is gone");
    const QString pressPath = downloadDir() + "/" + PressFile;
    if (message.contains(QLatin1String("%1")))
        message = message.arg(QDir::cleanPath(pressPath));
    QVERIFY(RunLabCtl({"units", "reset"}));
    QVERIFY(writePressFile(PressConfig));
    QVERIFY(openDialogFor(serial, name));

    QByteArray bigFile(5000, '\0');
    for (qsizetype i = 0; i < bigFile.size(); ++i)
        bigFile[i] = char('a' + i % 26);
    switch (Fault(fault)) {
    case Fault::FirmwareTooOld:
        break;
    case Fault::SilentMidTransfer:
        QVERIFY(writePressFile(bigFile));
        QVERIFY(RunLabCtl({"units", "silent", serial, "2"}));
        break;
    case Fault::FileGone:
        QVERIFY(QFile::remove(pressPath));
        QVERIFY(!QFile::exists(downloadDir() + "/VR-200.1122334455.Press-Line-1.zel"));
        break;
    case Fault::NoLanAddress:
        QVERIFY(RunLabCtl({"units", "activation-delay", serial, "3000"}));
        break;
    case Fault::UnitStaysDown:
        QVERIFY(RunLabCtl({"units", "reboot-silence", serial, "60"}));
        break;
    }
    const qsizetype from = logSize();
    QElapsedTimer t;
    t.start();
    // Alt+S after the transfers that ran before: the keys keep acting.
    QVERIFY(keys(m_dialog, {"alt+s"}));
    if (Fault(fault) == Fault::NoLanAddress) {
        QTRY_VERIFY_WITH_TIMEOUT(unit(serial)["activations"].toArray().size() == 1, 10000);
        QVERIFY(RunLabCtl({"units", "silent", serial}));
    }
    const QByteArray box = findWindow(QStringLiteral("^Message from"), 45000);
    QVERIFY2(!box.isEmpty(),
             qPrintable("no message; the dialog's lines:\n" + dialogLines(logSince(from)).join('\n')));
    qInfo("message after %lld ms", qlonglong(t.elapsed()));
    QVERIFY(keys(box, {"Escape"}));
    QTRY_VERIFY_WITH_TIMEOUT(
        dialogLines(logSince(from)).contains(QStringLiteral("transfer ended in state 255")), 10000);
    const QStringList lines = dialogLines(logSince(from));
    const QString all = lines.join('\n');
    QVERIFY2(lines.contains("Message: " + message), qPrintable(all));
    QCOMPARE(all.count(QLatin1String("Message: ")), 1);
    // The steps before the failed one are done, the failed one is marked, none after it ran.
    for (int row = 0; row < 6; ++row) {
        const QString step =
            QStringLiteral("step %1 \"%2\" ")
                .arg(row)
                .arg(QStringList{"checking firmwareversion", "transfer configuration file",
                                 "activate configuration", "reboot device", "wait for device", "finished"}
                         .at(row));
        if (row < failedRow)
            QVERIFY2(lines.contains(step + "done"), qPrintable(all));
        else if (row == failedRow)
            QVERIFY2(lines.contains(step + "failed") && !lines.contains(step + "done"), qPrintable(all));
        else
            QVERIFY2(!all.contains(step), qPrintable(all));
    }
    const QImage shot =
        shoot(m_dialog,
              QStringLiteral("failure-") +
                  QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
    QVERIFY(!shot.isNull());

    // What the unit got.
    const QJsonObject u = unit(serial);
    switch (Fault(fault)) {
    case Fault::FirmwareTooOld:
    case Fault::FileGone:
        QVERIFY(u["file"].isNull());
        QCOMPARE(u["activations"].toArray().size(), 0);
        break;
    case Fault::SilentMidTransfer:
        QVERIFY(u["file"].isNull());
        QCOMPARE(u["blocks"].toInt(), 2);
        QCOMPARE(u["activations"].toArray().size(), 0);
        break;
    case Fault::NoLanAddress:
        QCOMPARE(u["activations"].toArray().size(), 1);
        QCOMPARE(u["reboots"].toInt(), 0);
        break;
    case Fault::UnitStaysDown:
        QCOMPARE(u["file"].toObject()["size"].toInt(), PressConfig.size());
        QCOMPARE(u["activations"].toArray().size(), 1);
        QCOMPARE(u["reboots"].toInt(), 1);
        break;
    }
    QCOMPARE(u["reboots"].toInt(), Fault(fault) == Fault::UnitStaysDown ? 1 : 0);
}

// "CANCEL" (Escape) while the unit carries out the activation: the dialog closes at once, the
// activation runs to its reply, and nothing after it happens — no address read, no reboot, no
// message.
void TestDevconfigLabE2E::cancelStopsAfterTheRunningStep()
{
    QVERIFY2(m_client && m_client->state() == QProcess::Running, "the client of the first case is gone");
    QVERIFY(RunLabCtl({"units", "reset"}));
    QVERIFY(writePressFile(PressConfig));
    QVERIFY(openDialogFor(PressSerial, QStringLiteral("Press-Line-1")));
    QVERIFY(RunLabCtl({"units", "activation-delay", PressSerial, "4000"}));
    const qsizetype from = logSize();
    QVERIFY(keys(m_dialog, {"alt+s"}));
    QTRY_VERIFY_WITH_TIMEOUT(
        dialogLines(logSince(from)).contains(QStringLiteral("step 2 \"activate configuration\" running")),
        10000);
    QVERIFY(keys(m_dialog, {"Escape"}));
    m_dialogFor.clear();
    QTRY_VERIFY_WITH_TIMEOUT(findWindow(DialogName, 300).isEmpty(), 2000);
    // Closed while the activation still waits for its reply.
    QVERIFY(!dialogLines(logSince(from)).contains(QStringLiteral("step 2 \"activate configuration\" done")));
    QTRY_VERIFY_WITH_TIMEOUT(
        dialogLines(logSince(from)).contains(QStringLiteral("transfer ended in state 4 (cancelled)")), 10000);
    const QStringList lines = dialogLines(logSince(from));
    const QString all = lines.join('\n');
    QVERIFY2(lines.contains(QStringLiteral("step 2 \"activate configuration\" done")), qPrintable(all));
    QVERIFY2(!all.contains(QLatin1String("step 3")) && !all.contains(QLatin1String("Message: ")),
             qPrintable(all));
    // A read of the address and a reboot would follow within a second; none comes.
    QTest::qWait(2500);
    const QJsonObject u = unit(PressSerial);
    QCOMPARE(u["activations"].toArray().size(), 1);
    QCOMPARE(u["reboots"].toInt(), 0);
    QVERIFY(findWindow(QStringLiteral("^Message from"), 300).isEmpty());
    QVERIFY(m_lab.page().eval("velmoraDim.join(',')").endsWith("clear\""));
}

QTEST_GUILESS_MAIN(TestDevconfigLabE2E)
#include "tst_devconfig_lab_e2e.moc"
