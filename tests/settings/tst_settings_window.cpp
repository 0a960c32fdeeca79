// The settings dialog as a user drives it from the main window's "Settings" button: typing,
// clicking, importing, OK or CANCEL; then the settings file read back and what the controller
// applied.
#include "../portal/controller_fixture.h"
#include "client/ui/settings_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

namespace {

// Looks the control up by object name anywhere below w. A wrong name or a wrong type T both give
// null, and qFatal then aborts the whole test program, so callers use the result without a null
// check.
template<typename T> T *Child(QWidget *w, const char *name)
{
    T *child = w->findChild<T *>(QLatin1String(name));
    if (!child)
        qFatal("no control %s", name);
    return child;
}

// Sends a real mouse press and release through the event system instead of calling click(), so a
// disabled button does not react, just as for the user.
void Click(QWidget *w, const char *name)
{
    QAbstractButton *button = Child<QAbstractButton>(w, name);
    // A check box or radio button reacts on its box and caption only, not on the whole row.
    const bool boxed = qobject_cast<QCheckBox *>(button) || qobject_cast<QRadioButton *>(button);
    // A null QPoint makes QTest click the centre of the widget. For boxed buttons the point lies 6
    // pixels from the left edge at half height, on the indicator.
    QTest::mouseClick(button, Qt::LeftButton, {}, boxed ? QPoint(6, button->height() / 2) : QPoint());
}

// Replaces the field's content by key events, so the edit signals and input limits of the field
// take effect as they do for a typing user.
void Type(QWidget *w, const char *name, const QString &text)
{
    QLineEdit *edit = Child<QLineEdit>(w, name);
    // Selecting everything first lets one Backspace empty the field; without it the new text would
    // be added to what a selected row had loaded.
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
}

// Must run before controls on another page are clicked, because a mouse click needs a visible
// control with its final geometry.
void ShowPage(QWidget *w, int index)
{
    QTabBar *bar = w->findChild<QTabWidget *>()->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center());
    // The page lays itself out on the next pass of the event loop.
    QCoreApplication::processEvents();
    // A click that missed the tab would make later steps act on hidden controls, so it ends the
    // program here.
    if (bar->currentIndex() != index)
        qFatal("page %d did not open", index);
}

// The rectangle of an item is in viewport coordinates, so the click goes to the viewport and not
// to the tree itself. The row must exist, as topLevelItem gives null outside the list.
void ClickRow(QWidget *w, int row)
{
    QTreeWidget *tree = Child<QTreeWidget>(w, "LV_Servers");
    QTreeWidgetItem *item = tree->topLevelItem(row);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(item).center());
}

// Runs the "Settings" button's handler; drive acts on the dialog while it is shown modally.
// A dialog a failed step left open is closed after a bound, so the test fails instead of hanging.
bool RunSettings(ControllerFixture &f, const std::function<void(SettingsWindow *)> &drive)
{
    bool driven = false;
    // Queued before the handler is called, because that call blocks while the dialog is open. The
    // timer then fires from the dialog's own event loop, when the dialog is the active modal
    // widget.
    QTimer::singleShot(0, [&] {
        auto *window = qobject_cast<SettingsWindow *>(QApplication::activeModalWidget());
        if (!window)
            return;
        // Set before drive runs: true means that the dialog appeared, not that the steps in it
        // succeeded. Failed checks inside drive are recorded by QtTest itself.
        driven = true;
        drive(window);
    });
    QTimer guard;
    // The timer repeats every 20 seconds. If a second dialog lies over the settings dialog, the
    // first timeout rejects the upper one and the next timeout the one below.
    guard.setInterval(20000);
    QObject::connect(&guard, &QTimer::timeout, [] {
        if (auto *w = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
            w->reject();
    });
    guard.start();
    Orvane1Click(*f.form, nullptr);
    return driven;
}

// A file that cannot be opened gives the same empty result as an empty file.
QByteArray ReadBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// Each slot builds its own ControllerFixture, but GlobalSettings and ServerList are globals, so a
// test sets the values it depends on before it opens the dialog.
class TestSettingsWindow : public QObject
{
    Q_OBJECT
private slots:
    void okSavesWhatTheUserEntered();
    void okWithoutSerialChangesLeavesThePorts();
    void cancelChangesNothingButTheImport();
    void passwordsStayOutOfTheList();
    void validationMessagesReachTheMessageWindow();
};

void TestSettingsWindow::okSavesWhatTheUserEntered()
{
    ControllerFixture f({MakeServer("lab", "lab.test", "1", "tech", "labpw")});
    GlobalSettings.config_path = f.dir.filePath(QStringLiteral("ovpn/config"));
    // The COM name is never touched in the dialog, so finding COM40 beside the new port 7101 later
    // shows that editing the port keeps the rest of the entry.
    GlobalSettings.VCOM1 = {QStringLiteral("COM40"), QStringLiteral("7001"), true, true};
    GlobalSettings.use_proxy = QStringLiteral("auto");
    GlobalSettings.lastSelectedServer = QStringLiteral("lab");
    // Starts above zero so that the reset to 0 after OK can be seen.
    f.form->BrowserProxyAuthCount = 2;
    QSignalSpy filled(f.form.get(), &TForm_Main::serverListFilled);
    QTemporaryDir source;
    // The source lies outside config_path, so the file found there later can only be a copy made
    // by the import.
    const QString ovpn = source.filePath(QStringLiteral("workshop.ovpn"));
    QFile file(ovpn);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("client\n");
    file.close();

    const bool driven = RunSettings(f, [&](SettingsWindow *w) {
        // A new server with its imported configuration file.
        Type(w, "Edt_Name", QStringLiteral("Workshop 2"));
        Type(w, "Edt_Server", QStringLiteral("ws.example"));
        Type(w, "Edt_User", QStringLiteral("anna"));
        Type(w, "Edt_Password", QStringLiteral("p w!"));
        Type(w, "Edt_Password2", QStringLiteral("p w!"));
        Child<QComboBox>(w, "Cbx_Version")->setCurrentIndex(1);
        // Stands in for the file chooser and has to be set before Btn_Import is clicked. The
        // lambda refers to ovpn, which outlives the dialog.
        w->chooseImportFile = [&] { return ovpn; };
        // Importing comes before Btn_Add so that the new entry is stored with the imported file's
        // name.
        Click(w, "Btn_Import");
        Click(w, "Btn_Add");
        // The existing one gets a new server name.
        ClickRow(w, 0);
        // Only the server name is retyped. The password loaded by the row click must survive
        // Btn_Edit, which the check for labpw proves.
        Type(w, "Edt_Server", QStringLiteral("lab2.test"));
        Click(w, "Btn_Edit");
        ShowPage(w, 1);
        // A click toggles, so the outcome depends on the state before: extended logging has to
        // start off and Chk_Lanseek on for the checks below to hold.
        Click(w, "Chk_ExtendedLogging");
        Click(w, "Chk_Lanseek");
        ShowPage(w, 2);
        Click(w, "Rbtn_port_auto");
        Click(w, "Rbtn_StaticProxy");
        Type(w, "Edt_ProxyServer", QStringLiteral("proxy.test"));
        Type(w, "Edt_ProxyPort", QStringLiteral("3128"));
        Type(w, "Edt_ProxyPassword", QStringLiteral("proxypw"));
        ShowPage(w, 3);
        Type(w, "Edt_VCOM1_port", QStringLiteral("7101"));
        Click(w, "Chk_VCOM2_inactive");
        Click(w, "BtnOK");
    });
    QVERIFY(driven);
    QCOMPARE(f.messages.messages.size(), 0);

    tGlobal g;
    tServerList s;
    // Reads into fresh objects, so the checks see what reached the file and not what the globals
    // hold in memory.
    ReadParameters(f.settingsFile(), g, s, {}, ScrambleKey());
    QCOMPARE(s[0].name, QStringLiteral("lab"));
    QCOMPARE(s[0].servername, QStringLiteral("lab2.test"));
    QCOMPARE(s[0].password, QStringLiteral("labpw"));
    QCOMPARE(s[1].name, QStringLiteral("Workshop 2"));
    QCOMPARE(s[1].servername, QStringLiteral("ws.example"));
    QCOMPARE(s[1].username, QStringLiteral("anna"));
    QCOMPARE(s[1].password, QStringLiteral("p w!"));
    // The version is stored as text counted from 1: combo box index 1 becomes "2".
    QCOMPARE(s[1].version, QStringLiteral("2"));
    // The entry keeps the bare file name; the folder comes from config_path.
    QCOMPARE(s[1].serverfile, QStringLiteral("workshop.ovpn"));
    QCOMPARE(s[1].checkip, GlobalSettings.vpnServerCheckIP);
    QVERIFY(QFile::exists(GlobalSettings.config_path + QStringLiteral("/workshop.ovpn")));
    QVERIFY(g.extended_logging);
    QVERIFY(!g.L2ovl3_enable);
    QCOMPARE(g.port_choice, 1);
    QCOMPARE(g.use_proxy, QStringLiteral("static"));
    QCOMPARE(g.proxy_name, QStringLiteral("proxy.test"));
    QCOMPARE(g.proxy_port, QStringLiteral("3128"));
    QCOMPARE(g.proxy_password, QStringLiteral("proxypw"));
    // Searches the raw bytes: the password comes back through ReadParameters with the key, yet
    // must not stand in the file as plain text.
    QVERIFY(!ReadBytes(f.settingsFile()).contains("proxypw"));
    QCOMPARE(g.VCOM1.port, QStringLiteral("7101"));
    QCOMPARE(g.VCOM1.com, QStringLiteral("COM40"));
    QVERIFY(!g.VCOM2.inactive);

    // What the main window applies after OK.
    QCOMPARE(f.form->BrowserProxyAuthCount, 0);
    QVERIFY(filled.size() >= 1);
    // The signal may come more than once, so only the last list counts. It holds both names in
    // list order, and index 0 is lab, the last selected server.
    QCOMPARE(filled.last().at(0).toStringList(), QStringList({"lab", "Workshop 2"}));
    QCOMPARE(f.form->serverListIndex(), 0);
    const int settings = f.peers.calls.indexOf(QStringLiteral("VCOMLanSettings"));
    // indexOf gives -1 for a missing call. Without this check, a missing VCOMLanSettings and an
    // OpenVCOM_Port in first place would pass the next line, as -1 + 1 is 0.
    QVERIFY(settings >= 0);
    QCOMPARE(f.peers.calls.indexOf(QStringLiteral("OpenVCOM_Port")), settings + 1);
}

// OK with nothing edited still writes the settings and fills the server list once, but must not
// touch the serial ports, since reopening them is tied to a changed port setting.
void TestSettingsWindow::okWithoutSerialChangesLeavesThePorts()
{
    ControllerFixture f({MakeServer("lab", "lab.test", "1")});
    QSignalSpy filled(f.form.get(), &TForm_Main::serverListFilled);
    QVERIFY(RunSettings(f, [](SettingsWindow *w) { Click(w, "BtnOK"); }));
    QCOMPARE(filled.size(), 1);
    QVERIFY(!f.peers.calls.contains(QStringLiteral("VCOMLanSettings")));
    QVERIFY(!f.peers.calls.contains(QStringLiteral("OpenVCOM_Port")));
    QVERIFY(QFile::exists(f.settingsFile()));
}

void TestSettingsWindow::cancelChangesNothingButTheImport()
{
    ControllerFixture f({MakeServer("lab", "lab.test", "1", "tech", "labpw")});
    GlobalSettings.config_path = f.dir.filePath(QStringLiteral("ovpn/config"));
    // Puts a settings file on disk first; otherwise the comparison after CANCEL would only match
    // two empty results.
    QVERIFY(WriteParameters());
    const QByteArray before = ReadBytes(f.settingsFile());
    const tServerList serversBefore = ServerList;
    QTemporaryDir source;
    const QString ovpn = source.filePath(QStringLiteral("site.ovpn"));
    QFile file(ovpn);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("client\n");
    file.close();
    QSignalSpy filled(f.form.get(), &TForm_Main::serverListFilled);

    QVERIFY(RunSettings(f, [&](SettingsWindow *w) {
        // Deletes the only entry and adds another, so both kinds of list change are pending when
        // CANCEL drops them.
        ClickRow(w, 0);
        Click(w, "Btn_Delete");
        Type(w, "Edt_Name", QStringLiteral("New"));
        Type(w, "Edt_Server", QStringLiteral("new.test"));
        w->chooseImportFile = [&] { return ovpn; };
        Click(w, "Btn_Import");
        Click(w, "Btn_Add");
        ShowPage(w, 3);
        Type(w, "Edt_VCOM1_port", QStringLiteral("9999"));
        Click(w, "BtnCancel");
    }));
    QCOMPARE(ReadBytes(f.settingsFile()), before);
    QCOMPARE(ServerList[0].name, QStringLiteral("lab"));
    QCOMPARE(ServerList[0].servername, serversBefore[0].servername);
    // An empty name marks a free slot, so the entry added in the dialog did not reach the global
    // list.
    QVERIFY(ServerList[1].name.isEmpty());
    QCOMPARE(GlobalSettings.VCOM1.port, QStringLiteral("7001"));
    QCOMPARE(filled.size(), 0);
    QVERIFY(f.peers.calls.isEmpty());
    // The imported file stays.
    QCOMPARE(ReadBytes(GlobalSettings.config_path + QStringLiteral("/site.ovpn")), QByteArray("client\n"));
}

void TestSettingsWindow::passwordsStayOutOfTheList()
{
    ControllerFixture f({MakeServer("lab", "lab.test", "2", "tech", "hidden-secret")});
    QVERIFY(RunSettings(f, [](SettingsWindow *w) {
        QTreeWidget *tree = Child<QTreeWidget>(w, "LV_Servers");
        // A failing check in here leaves the lambda before BtnCancel is clicked; the guard in
        // RunSettings then closes the dialog.
        QCOMPARE(tree->topLevelItemCount(), 1);
        QTreeWidgetItem *item = tree->topLevelItem(0);
        for (int c = 0; c < tree->columnCount(); ++c) {
            QVERIFY(!item->text(c).contains(QStringLiteral("hidden-secret")));
            // Item data can carry a value that is not displayed, so the user role is searched as
            // well as the text of each column.
            QVERIFY(!item->data(c, Qt::UserRole).toString().contains(QStringLiteral("hidden-secret")));
        }
        ClickRow(w, 0);
        QLineEdit *password = Child<QLineEdit>(w, "Edt_Password");
        QCOMPARE(password->echoMode(), QLineEdit::Password);
        QCOMPARE(password->text(), QStringLiteral("hidden-secret"));
        // Selecting a row fills both password fields, so an entry can be edited without typing its
        // password again.
        QCOMPARE(Child<QLineEdit>(w, "Edt_Password2")->text(), QStringLiteral("hidden-secret"));
        QVERIFY(Child<QPushButton>(w, "Btn_Edit")->isEnabled());
        Click(w, "BtnCancel");
    }));
}

void TestSettingsWindow::validationMessagesReachTheMessageWindow()
{
    ControllerFixture f({MakeServer("lab", "lab.test", "1")});
    QVERIFY(RunSettings(f, [](SettingsWindow *w) {
        // No row is selected yet, so there is nothing to edit or delete.
        QVERIFY(!Child<QPushButton>(w, "Btn_Edit")->isEnabled());
        QVERIFY(!Child<QPushButton>(w, "Btn_Delete")->isEnabled());
        Type(w, "Edt_Name", QStringLiteral("lab"));
        Type(w, "Edt_Server", QStringLiteral("x.test"));
        Type(w, "Edt_Password", QStringLiteral("a"));
        Type(w, "Edt_Password2", QStringLiteral("b"));
        // This entry is wrong twice: the passwords a and b differ, and the name lab is taken. Only
        // the password message appears, so that check comes first and ends the attempt.
        Click(w, "Btn_Add");
        QVERIFY(Child<QLineEdit>(w, "Edt_Password2")->text().isEmpty());
        Type(w, "Edt_Password2", QStringLiteral("a"));
        // With equal passwords the same entry now fails on its name, which makes two messages in
        // all.
        Click(w, "Btn_Add");
        Click(w, "BtnCancel");
    }));
    QCOMPARE(f.messages.messages.size(), 2);
    QCOMPARE(f.messages.messages[0].type, 0);
    QVERIFY(f.messages.messages[0].text.startsWith(QStringLiteral("The repeated password is not identical")));
    QCOMPARE(f.messages.messages[1].text, QStringLiteral("The name of the list entry must be unique!"));
}

// Widgets need a QApplication, which this macro creates before it runs the slots.
QTEST_MAIN(TestSettingsWindow)
#include "tst_settings_window.moc"
