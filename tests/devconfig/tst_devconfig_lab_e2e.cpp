// The real client in a private lab instance under a private X display: the portal page's
// configuration download for press1 opens the scan and transfer dialog, which finds the lab's
// units on the PC's local network, picks the unit, and transfers, activates and reboots it; the
// dialog's pages and the protocol's debug window are captured on the way.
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
} // namespace

class TestDevconfigLabE2E : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void portalConfigurationIsTransferredToTheUnit();

private:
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
    QVERIFY(m_lab.down());
}

void TestDevconfigLabE2E::cleanup()
{
    if (QTest::currentTestFailed() && m_client)
        qInfo().noquote() << "client log:\n"
                          << m_lab.home().log() << "\nclient output:\n"
                          << m_client->readAll();
    if (m_client)
        m_lab.endClient(m_client);
    m_client = nullptr;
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
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dataDir + "/" + PressFile), 30000);
    const QByteArray dialog = findWindow(DialogName, 30000);
    QVERIFY2(!dialog.isEmpty(), "the scan and transfer dialog did not appear");
    QCOMPARE(page.eval("velmoraDim.join(',')"), QByteArray("\"dim\""));
    QFile stored(dataDir + "/" + PressFile);
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QCOMPARE(stored.readAll(), PressConfig);
    // Five ticks and 800 ms; then the unit's row is matched and "go >>" leads on.
    // The same-address warning of this scan is a box of its own; Escape closes it.
    const QByteArray attention = findWindow(QStringLiteral("^Attention$"), 8000);
    QVERIFY2(!attention.isEmpty(), "no same-address warning");
    QTest::qWait(7000);
    QVERIFY(keys(attention, {"Escape"}));
    QTRY_VERIFY_WITH_TIMEOUT(findWindow(QStringLiteral("^Attention$"), 300).isEmpty(), 5000);
    const QImage scanPage = shoot(dialog, QStringLiteral("scan-page"));
    QVERIFY(!scanPage.isNull());
    QCOMPARE(scanPage.size(), QSize(900, 560));
    // The debug window on Ctrl+Alt+Shift+D shows the trace of the scan.
    QVERIFY(keys(dialog, {"ctrl+alt+shift+d"}));
    const QByteArray debug = findWindow(QStringLiteral("^Quirrel - Debug$"), 10000);
    QVERIFY2(!debug.isEmpty(), "no debug window");
    QVERIFY(!shoot(debug, QStringLiteral("debug-window")).isNull());
    QVERIFY(keys(dialog, {"alt+g"}));
    QTest::qWait(500);
    QVERIFY(keys(dialog, {"alt+s"}));
    // Firmware, transfer, activation, reboot and the fixed 20 s pause, then the unit answers.
    QTRY_VERIFY_WITH_TIMEOUT(unit("1122334455")["reboots"].toInt() == 1, 20000);
    const QImage running = shoot(dialog, QStringLiteral("transfer-running"));
    QVERIFY(!running.isNull());
    QTest::qWait(23000);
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

    // "Finished" closes the dialog, and the page is no longer dimmed. The button is clicked
    // where the finished page shows it (bottom left, second button).
    QVERIFY(xdotool({"mousemove", "--window", QString::fromLatin1(dialog), "135", "516", "click", "1"}) == 0);
    QTRY_VERIFY_WITH_TIMEOUT(findWindow(DialogName, 500).isEmpty(), 10000);
    QCOMPARE(page.eval("velmoraDim.join(',')"), QByteArray("\"dim,clear\""));
}

QTEST_GUILESS_MAIN(TestDevconfigLabE2E)
#include "tst_devconfig_lab_e2e.moc"
