// The "Networkinfo" window over the real kernel tables of a private network namespace: view
// actions and their shortcuts, the "Statistics" cycle, the actions enabled per view and row, and
// the list showing the model. With VELMORA_SCREENSHOT_DIR set it saves pictures of the route and
// connections views there.
#include "client/netinfo/netinfo_settings.h"
#include "client/ui/about_dialog.h"
#include "client/ui/netinfo_window.h"
#include "netinfo_namespace.h"
#include "platform/registry/registry.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

// Drives a real NetinfoWindow through its actions and checks the results in the form, the list
// model, the tray and the stored settings. QtTest runs the slots in declared order, initTestCase
// first, and a skip there skips them all. Each slot builds its own windows, but all share one
// process and one settings file inside m_home. A window reads that file when created and writes it
// when destroyed, so slots that depend on stored values delete it first.
class NetinfoWindowTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void opensOnTheRouteViewWithItsColumns();
    void viewShortcutsAndTheStatisticsCycle();
    void closeConnectionEnabledOnlyForEstablishedTcpv4();
    void settingsReadAtCreationWrittenAtDestruction();
    void closeToTrayHidesAndTheTrayMenuEnds();
    void aboutShowsTheVersionOnce();

private:
    // Lives as long as the test object, so the settings file is still there when each slot's
    // window writes to it on destruction.
    QTemporaryDir m_home;
};

namespace {
// Does nothing when the variable is unset or empty. QVERIFY returns from this helper only: a
// failed save marks the test as failed, but the calling slot carries on.
void screenshot(QWidget *window, const QString &name)
{
    const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    // Handles pending layout and paint events first, so that the picture shows the current view.
    QApplication::processEvents();
    QVERIFY(window->grab().save(QDir(dir).filePath(name)));
}
} // namespace

void NetinfoWindowTest::initTestCase()
{
    // An empty string means the namespace was entered; any other text is the reason for skipping.
    const QString skip = NetinfoNamespace::enter();
    if (!skip.isEmpty())
        QSKIP(qPrintable(skip));
    QVERIFY(NetinfoNamespace::buildKnownSet());
    // The windows' settings go to a hive of this test's own.
    QVERIFY(m_home.isValid());
    // Must be set before the first window exists, because windows read their settings on creation.
    qputenv("VELMORA_HKCU", m_home.filePath("hkcu.ini").toLocal8Bit());
}

void NetinfoWindowTest::opensOnTheRouteViewWithItsColumns()
{
    NetinfoWindow window;
    window.showAndRaise();
    QCOMPARE(window.windowTitle(), QStringLiteral("Networkinfo"));
    QCOMPARE(window.form()->statType(), stRoute);
    QVERIFY(window.viewAction(stRoute)->isChecked());
    QTableView *list = window.list();
    QCOMPARE(list->model()->columnCount(), 6);
    QCOMPARE(list->columnWidth(1), 170);
    QCOMPARE(list->columnWidth(5), 60);
    bool found = false;
    // Row order is not assumed. The route is looked up by its text in column 1, and its column 2
    // must be empty; if the row is missing, found stays false.
    for (int r = 0; r < list->model()->rowCount(); ++r)
        if (list->model()->index(r, 1).data().toString() == QLatin1String("2001:db8::/32"))
            found = list->model()->index(r, 2).data().toString().isEmpty();
    QVERIFY(found);
    // The role combines horizontal and vertical flags, so the mask keeps just the bit under test.
    // Row 0 exists, since the search above has found a row.
    QCOMPARE(list->model()->index(0, 5).data(Qt::TextAlignmentRole).toInt() & Qt::AlignRight,
             int(Qt::AlignRight));
    screenshot(&window, QStringLiteral("netinfo_routes.png"));
}

void NetinfoWindowTest::viewShortcutsAndTheStatisticsCycle()
{
    NetinfoWindow window;
    window.showAndRaise();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The enum value is the digit: view 0 answers to Alt+0, view 1 to Alt+1. Reordering TStatType
    // therefore moves the shortcuts, and a value above 9 would run past the digit keys.
    for (int i = 0; i < StatTypeCount; ++i)
        QCOMPARE(window.viewAction(TStatType(i))->shortcut(), QKeySequence(Qt::ALT | Qt::Key(Qt::Key_0 + i)));
    window.viewAction(stUdp)->trigger();
    QCOMPARE(window.form()->statType(), stUdp);
    // Any tool button serves as a non-null start. If none is labelled "Statistics", the text
    // comparison below fails instead of a null pointer being used.
    auto *statistics = window.findChild<QToolButton *>();
    QVERIFY(statistics);
    for (QToolButton *button : window.findChildren<QToolButton *>())
        if (button->text() == QLatin1String("Statistics"))
            statistics = button;
    QCOMPARE(statistics->text(), QStringLiteral("Statistics"));
    statistics->click();
    QCOMPARE(window.form()->statType(), stNic);
    QVERIFY(window.viewAction(stNic)->isChecked());
    QVERIFY(!window.viewAction(stUdp)->isChecked());
    // The header text shows that the list follows the new view, not just the form and the checked
    // action.
    QCOMPARE(window.list()->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Name"));
}

void NetinfoWindowTest::closeConnectionEnabledOnlyForEstablishedTcpv4()
{
    // Server and client outlive the window declared after them, so both the listening socket and
    // the connection exist while the tables are read.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress(QStringLiteral("192.0.2.10")), 443));
    QTcpSocket client;
    client.connectToHost(server.serverAddress(), 443);
    QVERIFY(client.waitForConnected(5000));
    QVERIFY(server.waitForNewConnection(5000));

    NetinfoWindow window;
    window.form()->setHostName(QStringLiteral("technician-pc"));
    window.showAndRaise();
    window.viewAction(stConnections)->trigger();
    QTableView *list = window.list();
    QCOMPARE(list->model()->columnCount(), 5);
    // -1 stands for "no such row". Both ends of the connection are in this namespace, so either
    // end's row will do as the established one.
    int established = -1, listening = -1;
    for (int r = 0; r < list->model()->rowCount(); ++r) {
        const QString protocol = list->model()->index(r, 0).data().toString();
        const QString state = list->model()->index(r, 3).data().toString();
        if (protocol == QLatin1String("TCPv4") && state == QLatin1String("ESTABLISHED"))
            established = r;
        if (state == QLatin1String("LISTENING"))
            listening = r;
    }
    QVERIFY(established >= 0 && listening >= 0);
    list->setCurrentIndex(list->model()->index(listening, 0));
    QVERIFY(!window.closeConnectionAction()->isEnabled());
    list->setCurrentIndex(list->model()->index(established, 0));
    QVERIFY(window.closeConnectionAction()->isEnabled());
    screenshot(&window, QStringLiteral("netinfo_connections.png"));
    // The action was enabled just before, so this shows that leaving the connections view disables
    // it.
    window.viewAction(stRoute)->trigger();
    QVERIFY(!window.closeConnectionAction()->isEnabled());
}

void NetinfoWindowTest::settingsReadAtCreationWrittenAtDestruction()
{
    // The key is built from the program's file name without its suffix, so renaming the test
    // binary changes the expected key.
    const QString key =
        NetinfoSettings::key(QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
    QCOMPARE(key, QStringLiteral("\\Software\\Drunmoth\\tst_netinfo_window\\"));
    // Windows of earlier slots have already saved settings here, which would hide the defaults.
    // The result is not checked, as the file may not exist.
    QFile::remove(m_home.filePath("hkcu.ini"));
    // Nothing stored: the defaults.
    const NetinfoSettings defaults = NetinfoSettings::read(Registry(RegistryHive::CurrentUser), key);
    QVERIFY(defaults.showByName && defaults.showAllEndpoints && !defaults.autoRefresh);
    QVERIFY(!defaults.appendStatistics && !defaults.autoSave && !defaults.closeToTray);
    QCOMPARE(defaults.interval, 1000);
    QVERIFY(!defaults.position);

    Registry hive(RegistryHive::CurrentUser);
    // Numbers and flags are stored as text. The values differ from the defaults where the window
    // must prove it read them, such as 250 against 1000 for the interval.
    QVERIFY(hive.writeString(key, "StatType", "7"));
    QVERIFY(hive.writeString(key, "ShowByName", "0"));
    QVERIFY(hive.writeString(key, "AutoRefresh", "1"));
    QVERIFY(hive.writeString(key, "Interval", "250"));
    QVERIFY(hive.writeString(key, "LastFile", m_home.filePath("net.txt")));
    QVERIFY(hive.writeString(key, "Bogus", "x"));
    QVERIFY(hive.writeString(key, "ShowAllEndpoints", "not a number")); // keeps its default
    {
        // The inner scope destroys the window before the settings are read back, since saving
        // happens in its destruction.
        NetinfoWindow window;
        QVERIFY(!window.byNameAction()->isChecked());
        QVERIFY(window.autoRefreshAction()->isChecked());
        QVERIFY(window.form()->autoRefresh());
        QCOMPARE(window.form()->interval(), 250);
        QVERIFY(window.form()->connectionOptions().allEndpoints);
        QCOMPARE(window.windowTitle(), "Networkinfo - " + m_home.filePath("net.txt"));
        window.showAndRaise();
        QCOMPARE(window.form()->statType(), stRoute); // whatever StatType held
        // Two flags are flipped from their stored values, while the interval is left alone and
        // must come back as 250.
        window.viewAction(stTcp)->trigger();
        window.byNameAction()->setChecked(true);
        window.autoRefreshAction()->setChecked(false);
    }
    const NetinfoSettings written = NetinfoSettings::read(Registry(RegistryHive::CurrentUser), key);
    QCOMPARE(written.statType, int(stTcp));
    QVERIFY(written.showByName);
    QVERIFY(!written.autoRefresh);
    QCOMPARE(written.interval, 250);
    QCOMPARE(written.lastFile, m_home.filePath("net.txt"));
    // The position was empty while nothing was stored; saving a window fills it.
    QVERIFY(written.position);
    QCOMPARE(written.windowState, 0);
}

void NetinfoWindowTest::closeToTrayHidesAndTheTrayMenuEnds()
{
    const QString key =
        NetinfoSettings::key(QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
    QFile::remove(m_home.filePath("hkcu.ini"));
    {
        NetinfoWindow window; // no CloseToTray: no icon, closing hides the window
        QVERIFY(!window.trayIcon());
        window.showAndRaise();
        QVERIFY(window.close());
        QVERIFY(!window.isVisible());
    }
    // Written between the two windows: earlier, the first window's save on destruction could
    // replace it; later, the second would already have read its settings.
    QVERIFY(Registry(RegistryHive::CurrentUser).writeString(key, "CloseToTray", "1"));
    NetinfoWindow window;
    QVERIFY(window.trayIcon());
    QCOMPARE(window.trayIcon()->toolTip(), QApplication::applicationDisplayName());
    const QList<QAction *> items = window.trayMenu()->actions();
    QCOMPARE(items.size(), 3);
    QCOMPARE(items[0]->text(), QStringLiteral("&Open"));
    QCOMPARE(window.trayMenu()->defaultAction(), items[0]);
    QVERIFY(items[1]->isSeparator());
    QCOMPARE(items[2]->text(), QStringLiteral("E&xit"));
    // "&Open" shows the window; closing it then only hides it, the icon stays.
    items[0]->trigger();
    QVERIFY(window.isVisible());
    QVERIFY(window.close());
    QVERIFY(!window.isVisible());
    // "E&xit" removes the icon and closes the window for good.
    items[0]->trigger();
    // Visible again first, so that the hidden state below can only come from "E&xit".
    QVERIFY(window.isVisible());
    items[2]->trigger();
    QVERIFY(!window.isVisible());
    // The icon object still exists after the exit and is just hidden, so the pointer may be used
    // here.
    QVERIFY(!window.trayIcon()->isVisible());
}

void NetinfoWindowTest::aboutShowsTheVersionOnce()
{
    // The first two parts form the version and the last two the build. The second example has
    // longer parts, so the split must follow the dots, not fixed positions.
    QCOMPARE(AboutDialog::versionLine("3.9.0.5"), QStringLiteral("Version 3.9 (Build 0.5)"));
    QCOMPARE(AboutDialog::versionLine("10.2.31.4077"), QStringLiteral("Version 10.2 (Build 31.4077)"));
    // The end year comes from the date passed in, so the result does not depend on the clock.
    QVERIFY(AboutDialog::copyrightLine(QDate(2031, 5, 1)).endsWith(QStringLiteral("-2031 Brakstad")));

    NetinfoWindow window;
    window.showAndRaise();
    // While the dialog is open, a second request shows nothing; then the dialog's OK closes it.
    bool secondShown = true;
    QString title, version;
    // Started before the trigger, which returns only when the dialog closes; the timer fires
    // inside the dialog's event loop. If no dialog is found, the lambda returns early, and
    // secondShown, still true, fails the check below.
    QTimer::singleShot(200, &window, [&] {
        auto *dialog = qobject_cast<AboutDialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        title = dialog->windowTitle();
        for (QLabel *label : dialog->findChildren<QLabel *>())
            if (label->text().startsWith(QStringLiteral("Version ")))
                version = label->text();
        secondShown = AboutDialog::showOnce(&window);
        // Without this the dialog would stay open and trigger() would not return.
        dialog->accept();
    });
    window.aboutAction()->trigger();
    QVERIFY(!secondShown);
    QVERIFY(!AboutDialog::isOpen());
    QCOMPARE(title, QStringLiteral("About ") + QApplication::applicationDisplayName());
    QCOMPARE(version, QStringLiteral("Version 3.9 (Build 0.5)"));
}

QTEST_MAIN(NetinfoWindowTest)
#include "tst_netinfo_window.moc"
