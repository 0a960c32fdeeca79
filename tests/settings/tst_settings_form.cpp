// The settings dialog's rules on its working copy: validation, add/save/delete, the import of
// OpenVPN configuration files, the virtual port lists and what OK copies back.
#include "client/settings/settings_form.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Drives the settings form without a window: a test loads settings and servers with FormShow, sets
// the form's public fields, calls the click methods as buttons would, and then looks at the
// working copy, the emitted messages or what BtnOKClick writes out. Before each test, init
// restores the same start: Alpha in slot 0, Beta in slot 3 and an empty configuration folder. The
// gap between the slots separates row numbers from slot numbers, as row 1 is slot 3. The helpers
// here build those values and handle files.
tServer Server(const QString &name, const QString &host)
{
    tServer s;
    s.name = name;
    s.servername = host;
    s.checkip = QStringLiteral("192.0.2.1");
    s.username = QStringLiteral("tech");
    // The prefix is a marker: rowsNeverHoldPasswords searches the visible cells for it.
    s.password = QStringLiteral("pw-") + name;
    s.webport = QStringLiteral("10443");
    s.version = QStringLiteral("2");
    s.tls_cipher = QStringLiteral("DEFAULT:@SECLEVEL=0");
    return s;
}

tGlobal BaseGlobal(const QString &configPath)
{
    tGlobal g;
    g.config_path = configPath;
    g.vpnServerCheckIP = QStringLiteral("192.0.2.99");
    g.use_proxy = QStringLiteral("none");
    g.proxy_port = QStringLiteral("8080");
    // The server entries use 2, so a 2 in the saved settings shows that the value came from the
    // form and was not simply left alone.
    g.version = QStringLiteral("1");
    g.VCOM1 = {QStringLiteral("COM5"), QStringLiteral("7001"), true, true};
    g.VCOM2 = {QStringLiteral("COM6"), QStringLiteral("7002"), true, true};
    return g;
}

// QVERIFY needs a function returning void, and on failure it leaves only this helper: the failure
// is recorded, but the calling test continues.
void WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A file that cannot be opened and an empty file both give an empty array, so a caller that must
// tell them apart has to check for existence separately.
QByteArray ReadFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Lists rows, not slots: free slots leave no gap, so the starting list gives Alpha, Beta although
// slots 1 and 2 lie between them.
QStringList RowNames(const TForm_settings &form)
{
    QStringList names;
    for (const ServerRow &r : form.rows)
        names << r.name;
    return names;
}

} // namespace

// Qt Test runs all these functions on one object, so the members outlive a single test and a
// change to m_global or m_servers would reach the next one if init did not replace both.
class TestSettingsForm : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void checkFields_data();
    void checkFields();
    void addRefusesOnlyExactDuplicateNames_data();
    void addRefusesOnlyExactDuplicateNames();
    void addIntoFullListIsRefused();
    void saveMayProduceDuplicateNames();
    void saveAndDeleteNeedASelectedRow();
    void deleteKeepsCertificateFieldsForTheNextAdd();
    void rowsNeverHoldPasswords();
    void proxyAutoIsSavedAsNone();
    void okCopiesTheControls();
    void virtualPortLists_data();
    void virtualPortLists();
    void serialPortControlsFollowPresence();
    void import_data();
    void import();
    void importCancelledOrMissingDoesNothing();
    void listFileDirSkipsFolders();

private:
    QTemporaryDir m_dir;
    QString m_config;
    tGlobal m_global;
    tServerList m_servers;
};

// Runs before each test function and again before each data row. The temporary folder itself stays
// for the whole run; only ovpn/config below it is emptied.
void TestSettingsForm::init()
{
    QVERIFY(m_dir.isValid());
    m_config = m_dir.path() + QStringLiteral("/ovpn/config");
    // Files from an earlier import row must go, or a name meant to be free would already be taken.
    QDir(m_config).removeRecursively();
    QVERIFY(QDir().mkpath(m_config));
    m_global = BaseGlobal(m_config);
    // A new list is needed, not just two new entries: addIntoFullListIsRefused fills every slot,
    // and other tests change certificate fields.
    m_servers = tServerList();
    m_servers[0] = Server(QStringLiteral("Alpha"), QStringLiteral("alpha.example"));
    m_servers[3] = Server(QStringLiteral("Beta"), QStringLiteral("beta.example"));
}

void TestSettingsForm::checkFields_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("checkip");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("repeat");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("checkipAfter");
    QTest::addColumn<QString>("repeatAfter");

    const QString mismatch =
        QStringLiteral("The repeated password is not identical to the first password.\r\n"
                       "Please try again!");
    // On a mismatch the repeated password is cleared, here from b to empty, and the empty check
    // address is not yet given its default.
    QTest::newRow("passwords differ") << "n"
                                      << "s"
                                      << ""
                                      << "a"
                                      << "b" << false << mismatch << ""
                                      << "";
    // Name and server are missing too, yet the single message is about the passwords, which fixes
    // the order of the checks.
    QTest::newRow("passwords differ is tested first") << ""
                                                      << ""
                                                      << ""
                                                      << "a"
                                                      << "" << false << mismatch << ""
                                                      << "";
    // Only a password mismatch clears the repeated password; after this error the a is still
    // there.
    QTest::newRow("no server") << "n"
                               << ""
                               << ""
                               << "a"
                               << "a" << false << "You must specifiy a server name."
                               << ""
                               << "a";
    QTest::newRow("no name") << ""
                             << "s"
                             << ""
                             << ""
                             << "" << false << "You must specifiy a name for the list entry."
                             << ""
                             << "";
    // CheckFields also changes the fields: when all checks pass, an empty check address becomes
    // vpnServerCheckIP from the global settings, 192.0.2.99.
    QTest::newRow("check ip defaulted") << "n"
                                        << "s"
                                        << ""
                                        << ""
                                        << "" << true << ""
                                        << "192.0.2.99"
                                        << "";
    QTest::newRow("check ip kept") << "n"
                                   << "s"
                                   << "10.0.0.1"
                                   << "x"
                                   << "x" << true << ""
                                   << "10.0.0.1"
                                   << "x";
}

void TestSettingsForm::checkFields()
{
    QFETCH(QString, name);
    QFETCH(QString, server);
    QFETCH(QString, checkip);
    QFETCH(QString, password);
    QFETCH(QString, repeat);
    QFETCH(bool, ok);
    QFETCH(QString, message);
    QFETCH(QString, checkipAfter);
    QFETCH(QString, repeatAfter);

    TForm_settings form(nullptr);
    form.FormShow(m_global, m_servers, {});
    // Connected after FormShow, so the count covers only what CheckFields reports.
    QSignalSpy errors(&form, &TForm_settings::errorMessage);
    form.fields.name = name;
    form.fields.servername = server;
    form.fields.checkip = checkip;
    form.fields.password = password;
    form.fields.passwordRepeat = repeat;
    QCOMPARE(form.CheckFields(), ok);
    if (ok) {
        QCOMPARE(errors.count(), 0);
    } else {
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), message);
    }
    // Compared for accepted and refused input alike, because CheckFields may change these two
    // fields in either case.
    QCOMPARE(form.fields.checkip, checkipAfter);
    QCOMPARE(form.fields.passwordRepeat, repeatAfter);
}

void TestSettingsForm::addRefusesOnlyExactDuplicateNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("added");
    QTest::newRow("same name") << "Alpha" << false;
    QTest::newRow("other case") << "alpha" << true;
    // Names are neither trimmed nor folded before the comparison, so this one is stored with its
    // blank beside Alpha.
    QTest::newRow("trailing blank") << "Alpha " << true;
    QTest::newRow("new name") << "Gamma" << true;
}

void TestSettingsForm::addRefusesOnlyExactDuplicateNames()
{
    QFETCH(QString, name);
    QFETCH(bool, added);
    TForm_settings form(nullptr);
    form.FormShow(m_global, m_servers, {});
    QSignalSpy errors(&form, &TForm_settings::errorMessage);
    form.fields.name = name;
    form.fields.servername = QStringLiteral("new.example");
    form.fields.password = form.fields.passwordRepeat = QStringLiteral("s3cret");
    form.fields.version = QStringLiteral("2");
    form.Btn_AddClick();
    if (!added) {
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("The name of the list entry must be unique!"));
        QCOMPARE(RowNames(form), QStringList({"Alpha", "Beta"}));
        return;
    }
    QCOMPARE(errors.count(), 0);
    // The first free slot (1) takes it, between the two slots in use.
    QCOMPARE(RowNames(form), QStringList({"Alpha", name, "Beta"}));
    // Read by slot number, since a row shows only some of the fields. The check address was left
    // empty above and has become the global default, and the web port was never set by this test,
    // so the form supplies it.
    const tServer &slot = form.lkServerList[1];
    QCOMPARE(slot.name, name);
    QCOMPARE(slot.servername, QStringLiteral("new.example"));
    QCOMPARE(slot.checkip, QStringLiteral("192.0.2.99"));
    QCOMPARE(slot.password, QStringLiteral("s3cret"));
    QCOMPARE(slot.version, QStringLiteral("2"));
    QCOMPARE(slot.webport, QStringLiteral("10443"));
}

void TestSettingsForm::addIntoFullListIsRefused()
{
    // Overwrites Alpha and Beta as well, so no slot is free and row numbers equal slot numbers,
    // which the click on row 10 below relies on.
    for (int i = 0; i < ServerSlotCount; ++i)
        m_servers[i] = Server(QStringLiteral("S%1").arg(i), QStringLiteral("h%1.example").arg(i));
    TForm_settings form(nullptr);
    form.FormShow(m_global, m_servers, {});
    // A copy taken before the refused add, to show that no entry was overwritten to make room.
    const tServerList before = form.lkServerList;
    QSignalSpy errors(&form, &TForm_settings::errorMessage);
    form.fields.name = QStringLiteral("One too many");
    form.fields.servername = QStringLiteral("extra.example");
    form.Btn_AddClick();
    QCOMPARE(errors.count(), 1);
    QVERIFY(errors.at(0).at(0).toString().contains(QStringLiteral("all 64 entries are in use")));
    QCOMPARE(form.rows.size(), ServerSlotCount);
    for (int i = 0; i < ServerSlotCount; ++i)
        QCOMPARE(form.lkServerList[i].name, before[i].name);

    // Deleting one makes room again.
    form.LV_ServersClick(10);
    form.Btn_DeleteClick();
    // Selecting row 10 loaded that server's values, its password included; a fresh set keeps them
    // out of the new entry.
    form.fields = ServerFields();
    form.fields.name = QStringLiteral("One too many");
    form.fields.servername = QStringLiteral("extra.example");
    form.Btn_AddClick();
    // The spy is not reset, so a count still at 1 means the second add raised no message. The
    // entry then lands in slot 10, the only free one.
    QCOMPARE(errors.count(), 1);
    QCOMPARE(form.lkServerList[10].name, QStringLiteral("One too many"));
}

void TestSettingsForm::saveMayProduceDuplicateNames()
{
    TForm_settings form(nullptr);
    form.FormShow(m_global, m_servers, {});
    form.LV_ServersClick(1); // Beta
    QCOMPARE(form.fields.name, QStringLiteral("Beta"));
    QVERIFY(form.saveEnabled && form.deleteEnabled);
    form.fields.name = QStringLiteral("Alpha");
    // Saving does not apply the uniqueness check that adding does. It writes to the slot behind
    // the selected row, slot 3 for row 1, so Beta's host now stands under a second Alpha.
    form.Btn_EditClick();
    QCOMPARE(RowNames(form), QStringList({"Alpha", "Alpha"}));
    QCOMPARE(form.lkServerList[3].servername, QStringLiteral("beta.example"));
    // Saving ends the selection, so both buttons are disabled until another row is clicked.
    QVERIFY(!form.saveEnabled && !form.deleteEnabled);
}

void TestSettingsForm::saveAndDeleteNeedASelectedRow()
{
    TForm_settings form(nullptr);
    form.FormShow(m_global, m_servers, {});
    QSignalSpy errors(&form, &TForm_settings::errorMessage);
    // Name and server are filled in so that the missing selection is the only reason left for a
    // refusal.
    form.fields.name = QStringLiteral("X");
    form.fields.servername = QStringLiteral("x.example");
    form.Btn_EditClick();
    form.Btn_DeleteClick();
    QCOMPARE(errors.count(), 2);
    for (const QList<QVariant> &e : errors)
        QCOMPARE(e.at(0).toString(), QStringLiteral("You must first select a server from the list!"));
    QCOMPARE(RowNames(form), QStringList({"Alpha", "Beta"}));
}

void TestSettingsForm::deleteKeepsCertificateFieldsForTheNextAdd()
{
    m_servers[0].certificate = QStringLiteral("-----BEGIN CERTIFICATE-----A");
    m_servers[0].ca_cert = QStringLiteral("-----BEGIN CERTIFICATE-----CA");
    m_servers[0].tls_cipher = QStringLiteral("HIGH");
    m_servers[0].unsecure = true;
    TForm_settings form(nullptr);
    form.FormShow(m_global, m_servers, {});
    form.LV_ServersClick(0);
    form.Btn_DeleteClick();
    QCOMPARE(RowNames(form), QStringList({"Beta"}));
    const tServer &slot = form.lkServerList[0];
    // Deleting clears fields one by one and does not reset the whole slot; the certificate checked
    // next is still there.
    QVERIFY(slot.name.isEmpty() && slot.servername.isEmpty() && slot.password.isEmpty() &&
            slot.webport.isEmpty() && slot.version.isEmpty() && slot.checkip.isEmpty());
    QCOMPARE(slot.certificate, QStringLiteral("-----BEGIN CERTIFICATE-----A"));

    // With the fields reset, the certificate values found below can only have stayed in slot 0.
    form.fields = ServerFields();
    form.fields.name = QStringLiteral("Reuse");
    form.fields.servername = QStringLiteral("reuse.example");
    form.Btn_AddClick();
    // Slot 0 is again the first free slot, so the new entry takes it and inherits the old
    // certificate, CA, cipher and unsecure flag. Clearing the slot on delete or on add would
    // change this behaviour.
    QCOMPARE(form.lkServerList[0].name, QStringLiteral("Reuse"));
    QCOMPARE(form.lkServerList[0].certificate, QStringLiteral("-----BEGIN CERTIFICATE-----A"));
    QCOMPARE(form.lkServerList[0].ca_cert, QStringLiteral("-----BEGIN CERTIFICATE-----CA"));
    QCOMPARE(form.lkServerList[0].tls_cipher, QStringLiteral("HIGH"));
    QVERIFY(form.lkServerList[0].unsecure);
}

void TestSettingsForm::rowsNeverHoldPasswords()
{
    TForm_settings form(nullptr);
    form.FormShow(m_global, m_servers, {});
    for (const ServerRow &r : form.rows) {
        for (const QString &cell : {r.name, r.servername, r.checkip, r.username, r.serverfile, r.version})
            QVERIFY(!cell.contains(QStringLiteral("pw-")));
    }
    // Selecting a row still brings its password into both password fields.
    form.LV_ServersClick(1);
    // The row holds no password, so the click has to fetch it from the slot. Filling both fields
    // lets an unchanged entry be saved without typing the password again.
    QCOMPARE(form.fields.password, QStringLiteral("pw-Beta"));
    QCOMPARE(form.fields.passwordRepeat, QStringLiteral("pw-Beta"));
}

void TestSettingsForm::proxyAutoIsSavedAsNone()
{
    m_global.use_proxy = QStringLiteral("auto");
    m_global.proxy_name = QStringLiteral("proxy.example");
    TForm_settings form(nullptr);
    form.FormShow(m_global, m_servers, {});
    QVERIFY(!form.proxyStatic);
    // Starts with auto in it, so none afterwards proves that BtnOKClick wrote the value. The form
    // knows only static or not static, so auto does not survive OK.
    tGlobal out = m_global;
    tServerList servers;
    form.BtnOKClick(out, servers);
    QCOMPARE(out.use_proxy, QStringLiteral("none"));
    QCOMPARE(out.proxy_name, QStringLiteral("proxy.example"));

    m_global.use_proxy = QStringLiteral("static");
    // The same form object is shown again: FormShow has to load its state anew, or proxyStatic
    // would still be false.
    form.FormShow(m_global, m_servers, {});
    QVERIFY(form.proxyStatic);
    form.BtnOKClick(out, servers);
    QCOMPARE(out.use_proxy, QStringLiteral("static"));
}

void TestSettingsForm::okCopiesTheControls()
{
    // A port_choice of 1 selects detection and disables the port list, yet the stored port 2 is
    // still loaded. Clicking the list option reverses this, and OK then saves a port_choice of 0.
    m_global.port = 2;
    m_global.port_choice = 1;
    TForm_settings form(nullptr);
    form.FormShow(m_global, m_servers, {});
    QCOMPARE(form.port, 2);
    QVERIFY(form.portDetect);
    QVERIFY(!form.portListEnabled);
    form.Rbtn_PortlistClick();
    QVERIFY(form.portListEnabled);
    form.port = 1;
    form.proxyStatic = true;
    form.proxy_password = QStringLiteral("pp");
    form.extended_logging = true;
    form.L2ovl3_enable = false;
    form.vcom[0].networkPort = QStringLiteral("7101");
    form.vcom[1].inactive = false;
    form.fields.version = QStringLiteral("2");
    form.LV_ServersClick(0);
    form.Btn_DeleteClick();

    // Both outputs start as copies of the originals, so each difference below was written by
    // BtnOKClick. The deletion above touched only the form's working copy until then.
    tGlobal out = m_global;
    tServerList servers = m_servers;
    form.BtnOKClick(out, servers);
    QCOMPARE(out.port, 1);
    QCOMPARE(out.port_choice, 0);
    QCOMPARE(out.use_proxy, QStringLiteral("static"));
    QCOMPARE(out.proxy_password, QStringLiteral("pp"));
    QVERIFY(out.extended_logging);
    QVERIFY(!out.L2ovl3_enable);
    QCOMPARE(out.VCOM1.port, QStringLiteral("7101"));
    QCOMPARE(out.VCOM1.com, QStringLiteral("COM5"));
    QVERIFY(!out.VCOM2.inactive);
    QCOMPARE(out.version, QStringLiteral("2"));
    // The deleted entry leaves an empty slot and the others do not move up: Beta stays in slot 3.
    QVERIFY(servers[0].name.isEmpty());
    QCOMPARE(servers[3].name, QStringLiteral("Beta"));
    // The comparison notices the edits made here, port 7001 to 7101 and the cleared inactive flag;
    // serialPortControlsFollowPresence checks the equal case.
    QVERIFY(!(SerialPortSettingsOf(out) == SerialPortSettingsOf(m_global)));
}

void TestSettingsForm::virtualPortLists_data()
{
    QTest::addColumn<QString>("configured");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("firstEntries");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("selected");

    // With no port present, the full range COM1 to COM255 is offered, hence 255 entries.
    QTest::newRow("nothing present") << "COM3" << QStringList() << QStringList({"COM1", "COM2", "COM3"})
                                     << 255 << "COM3";
    // Ports that already exist are left out: 255 less COM1 and COM3 makes 253.
    QTest::newRow("present omitted") << "COM5" << QStringList({"COM1", "COM3"})
                                     << QStringList({"COM2", "COM4", "COM5"}) << 253 << "COM5";
    // COM3 exists but is the configured port itself, so only COM1 is dropped and 254 remain.
    // Without this exception the current choice would vanish from its own list.
    QTest::newRow("own present port kept")
        << "COM3" << QStringList({"COM1", "COM3"}) << QStringList({"COM2", "COM3", "COM4"}) << 254 << "COM3";
    // COM0 is not in the range, so the first entry is selected, which is COM2 because COM1 is
    // present.
    QTest::newRow("unknown name selects first")
        << "COM0" << QStringList({"COM1"}) << QStringList({"COM2", "COM3"}) << 254 << "COM2";
}

void TestSettingsForm::virtualPortLists()
{
    QFETCH(QString, configured);
    QFETCH(QStringList, present);
    QFETCH(QStringList, firstEntries);
    QFETCH(int, count);
    QFETCH(QString, selected);

    m_global.VCOM1.com = configured;
    // The function turns a port name into the path shown in brackets after it, for example COM3,
    // two blanks, then (/run/test/velmora/COM3).
    TForm_settings form([](const QString &n) { return QStringLiteral("/run/test/velmora/") + n; });
    form.FormShow(m_global, m_servers, present);
    const VirtualPortControls &c = form.vcom[0];
    QCOMPARE(c.entries.size(), count);
    for (int i = 0; i < firstEntries.size(); ++i)
        QCOMPARE(c.entries.at(i).name, firstEntries.at(i));
    QCOMPARE(c.entries.last().name, QStringLiteral("COM255"));
    QCOMPARE(c.selectedName(), selected);
    QCOMPARE(c.entries.at(c.selected).text(),
             selected + QStringLiteral("  (/run/test/velmora/") + selected + ")");
    tGlobal out = m_global;
    tServerList servers;
    // OK saves whatever is selected, even if the user touched nothing: a configured COM0 is saved
    // as COM2.
    form.BtnOKClick(out, servers);
    QCOMPARE(out.VCOM1.com, selected);
}

void TestSettingsForm::serialPortControlsFollowPresence()
{
    m_global.VCOM1.present = true;
    m_global.VCOM2.present = false;
    m_global.VCOM2.port = QStringLiteral("7202");
    m_global.VCOM2.inactive = false;
    TForm_settings form(nullptr);
    form.FormShow(m_global, m_servers, {});
    QVERIFY(form.vcom[0].visible);
    QVERIFY(!form.vcom[1].visible);
    QCOMPARE(form.vcom[1].networkPort, QStringLiteral("7202"));
    QVERIFY(!form.vcom[1].inactive);
    QVERIFY(form.vcom[0].inactive);
    // A hidden port keeps its settings through OK.
    tGlobal out = m_global;
    tServerList servers;
    form.BtnOKClick(out, servers);
    QVERIFY(SerialPortSettingsOf(out) == SerialPortSettingsOf(m_global));
}

void TestSettingsForm::import_data()
{
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("nameField");
    QTest::addColumn<QString>("storedAs"); // empty: nothing copied
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QString>("warning");

    const QString renamed = QStringLiteral("The file already exists. The new filename was renamed to the "
                                           "servername you edited.\r\nThe new filename is : ");
    // When the file name is free, the file keeps it and the name field plays no part.
    QTest::newRow("new name") << QStringList() << "My Server"
                              << "site.ovpn"
                              << "site.ovpn"
                              << "";
    // If the name is taken, the name field supplies another: blanks become underscores and .ovpn
    // is added, so My Server gives My_Server.ovpn.
    QTest::newRow("exists, renamed to the name") << QStringList({"site.ovpn"}) << "My Server"
                                                 << "My_Server.ovpn"
                                                 << "My_Server.ovpn" << renamed + "My_Server.ovpn";
    // Each blank becomes its own underscore, the outer ones included; the name is not trimmed.
    QTest::newRow("exists, several blanks") << QStringList({"site.ovpn"}) << " a b "
                                            << "_a_b_.ovpn"
                                            << "_a_b_.ovpn" << renamed + "_a_b_.ovpn";
    // The slash is replaced as well, so ../up becomes the plain file name .._up.ovpn and cannot
    // lead out of the configuration folder.
    QTest::newRow("exists, name with separators stays in the folder")
        << QStringList({"site.ovpn"}) << "../up"
        << ".._up.ovpn"
        << ".._up.ovpn" << renamed + ".._up.ovpn";
    // There is no third attempt: nothing is copied, and the file already stored as site.ovpn is
    // selected instead.
    QTest::newRow("both exist")
        << QStringList({"site.ovpn", "My_Server.ovpn"}) << "My Server"
        << ""
        << "site.ovpn"
        << "The file already exists! The system tried to rename the file to the "
           "servername, but this file also exists. Please edit the field [Name] before "
           "import or rename the importfile to unique name.";
    // An empty name offers no second file name, so this ends like the row above but with its own
    // message.
    QTest::newRow("exists, no name")
        << QStringList({"site.ovpn"}) << ""
        << ""
        << "site.ovpn"
        << "The file already exists! The system will rename the file to the "
           "servername. Please edit the field [Name] before import or rename the "
           "importfile to unique name.";
}

void TestSettingsForm::import()
{
    QFETCH(QStringList, existing);
    QFETCH(QString, nameField);
    QFETCH(QString, storedAs);
    QFETCH(QString, selected);
    QFETCH(QString, warning);

    QTemporaryDir source;
    const QString chosen = source.path() + QStringLiteral("/site.ovpn");
    // The content differs from the "old" text of the existing files, so an overwritten file would
    // show.
    WriteFile(chosen, "client\nremote new.example 1194\n");
    for (const QString &name : existing)
        WriteFile(m_config + QLatin1Char('/') + name, "old " + name.toUtf8());

    TForm_settings form(nullptr);
    form.FormShow(m_global, m_servers, {});
    QSignalSpy warnings(&form, &TForm_settings::warningMessage);
    // Has to be set before the import, which reads the name when it needs a replacement file name.
    form.fields.name = nameField;
    form.Btn_ImportClick(chosen);

    if (warning.isEmpty()) {
        QCOMPARE(warnings.count(), 0);
    } else {
        QCOMPARE(warnings.count(), 1);
        QCOMPARE(warnings.at(0).at(0).toString(), warning);
    }
    for (const QString &name : existing)
        QCOMPARE(ReadFile(m_config + QLatin1Char('/') + name), "old " + name.toUtf8());
    if (!storedAs.isEmpty())
        QCOMPARE(ReadFile(m_config + QLatin1Char('/') + storedAs),
                 QByteArray("client\nremote new.example 1194\n"));
    // Counting the files catches a copy under an unexpected name. Hidden files must be included
    // because .._up.ovpn starts with a dot.
    QCOMPARE(QDir(m_config).entryList(QDir::Files | QDir::Hidden).size(),
             existing.size() + (storedAs.isEmpty() ? 0 : 1));
    QVERIFY(form.serverFiles.contains(selected));
    QCOMPARE(form.fields.serverfile, selected);
    // This is where ../up.ovpn would end up, seen from the configuration folder, if the slash were
    // kept.
    QVERIFY(!QFileInfo::exists(m_dir.path() + QStringLiteral("/ovpn/up.ovpn")));
}

void TestSettingsForm::importCancelledOrMissingDoesNothing()
{
    TForm_settings form(nullptr);
    form.FormShow(m_global, m_servers, {});
    QSignalSpy warnings(&form, &TForm_settings::warningMessage);
    // An empty path stands for a cancelled file choice. Like the missing file after it, it ends
    // without a warning or a copy.
    form.Btn_ImportClick(QString());
    form.Btn_ImportClick(m_dir.path() + QStringLiteral("/missing.ovpn"));
    QCOMPARE(warnings.count(), 0);
    QVERIFY(QDir(m_config).isEmpty());
}

void TestSettingsForm::listFileDirSkipsFolders()
{
    WriteFile(m_config + QStringLiteral("/a.ovpn"), "a");
    WriteFile(m_config + QStringLiteral("/.hidden.ovpn"), "h");
    WriteFile(m_config + QStringLiteral("/notes.txt"), "n");
    QVERIFY(QDir().mkpath(m_config + QStringLiteral("/sub")));
    // The old entry must be gone afterwards: for a folder that exists, the list is replaced, not
    // extended.
    QStringList list{QStringLiteral("stale")};
    TForm_settings::ListFileDir(m_config, list);
    // The test does not rely on the order of the listing. Hidden files and other extensions are
    // listed too; only the folder is left out.
    list.sort();
    QCOMPARE(list, QStringList({".hidden.ovpn", "a.ovpn", "notes.txt"}));

    QStringList kept{QStringLiteral("kept")};
    // For a folder that does not exist, the list keeps its previous content.
    TForm_settings::ListFileDir(m_dir.path() + QStringLiteral("/absent"), kept);
    QCOMPARE(kept, QStringList({"kept"}));
}

// Creates only a QCoreApplication, so the tests run without a display; the form must therefore not
// create widgets.
QTEST_GUILESS_MAIN(TestSettingsForm)
#include "tst_settings_form.moc"
