// The scan and transfer dialog's logic with the real protocol module in the lab's PC namespace
// against the lab's units on the local network: scan, matching, the six steps and each
// failure with its message and row mark, and CANCEL during the file transfer.
#include "client/devconfig/form_config_unit.h"
#include "units_lab.h"

#include <QCryptographicHash>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using Step = TForm_Config_Unit::StepIcon;
using Row = TForm_Config_Unit::RowIcon;

namespace {
// The bind address that init() stores before each test, so the dialog finds its adapter already
// chosen.
const QString PcLan = QStringLiteral("192.168.200.1");
const QString Press = QStringLiteral("1122334455"), Mixer = QStringLiteral("2200110001"),
              Dosing = QStringLiteral("3300220002"), OldPress = QStringLiteral("4400330003");

// Makes the same bytes for the same size and seed. i * 31 alone would repeat every 256 bytes;
// adding i >> 8 shifts each such run by one, so blocks swapped or sent twice change the content.
// With seed 3, byte 0 is 21 and byte 256 is 22.
QByteArray Content(int size, int seed)
{
    QByteArray b;
    b.reserve(size);
    for (int i = 0; i < size; ++i)
        b.append(char((i * 31 + seed * 7 + (i >> 8)) & 0xFF));
    return b;
}
} // namespace

// The lab is started once for the whole class, while the protocol module and the dialog are made
// anew for each test and each data row. A test calls the dialog's methods as the buttons would,
// then compares three views: the dialog's public state, the texts collected by the hooks and what
// the lab's unit reports about itself.
class TestConfigUnitLab : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void scanListsEveryUnitAndWarnsOfTheSharedAddress();
    void configurationForAnyUnitOfATypeSelectsTheLastListed();
    void transferActivatesAndRebootsTheUnit_data();
    void transferActivatesAndRebootsTheUnit();
    void failuresShowTheirMessageAndMarkTheirRow_data();
    void failuresShowTheirMessageAndMarkTheirRow();
    void cancelStopsAfterTheRunningStep();

private:
    void writeConfig(const QString &name, const QByteArray &content);
    void scanAndWait();
    UnitsLab m_lab{QStringLiteral("dc")};
    QTemporaryDir m_data;
    // Owned here, made in init() and deleted in cleanup(). The form works on the module by
    // reference, so the module must outlive it.
    TFrm_Communication *m_comm = nullptr;
    TForm_Config_Unit *m_form = nullptr;
    // Takes the place of the stored ConfigBindIP setting; the hooks read and write it.
    QString m_bindIp;
    // What the dialog would have shown or run, in order. Comparing a whole list also proves that
    // nothing else was reported.
    QStringList m_errors, m_warnings, m_scripts;
};

// A skip here skips all tests of the class. The namespace is entered before init() makes the first
// communication object, because a socket belongs to the namespace it was opened in.
void TestConfigUnitLab::initTestCase()
{
    const QString skip = UnitsLab::skipReason();
    if (!skip.isEmpty())
        QSKIP(qPrintable(skip));
    QString why;
    QVERIFY2(m_lab.up(&why), qPrintable(why));
    QVERIFY(m_lab.enter(QStringLiteral("pc")));
}

// Qt Test calls this after a skipped or failed initTestCase() too, so down() can run on a lab that
// never came up.
void TestConfigUnitLab::cleanupTestCase()
{
    m_lab.down();
}

void TestConfigUnitLab::init()
{
    // The tests compare absolute counts, such as one activation and one reboot, so the units must
    // not carry over anything from the test before.
    QVERIFY(UnitsLab::labctl({"units", "reset"}));
    // The scan lists the files of this directory in the configuration box; one left over could
    // match a unit and change the selection.
    for (const QString &f : QDir(m_data.path()).entryList(QDir::Files))
        QFile::remove(m_data.filePath(f));
    m_errors.clear();
    m_warnings.clear();
    m_scripts.clear();
    m_bindIp = PcLan;
    m_comm = new TFrm_Communication;
    // The hooks are the dialog's way out to messages, page scripts and settings. They capture this
    // object, which outlives the form.
    TForm_Config_Unit::Hooks hooks;
    hooks.errorMessage = [this](const QString &t) { m_errors << t; };
    hooks.warningMessage = [this](const QString &t) { m_warnings << t; };
    hooks.runPageScript = [this](const QString &t) { m_scripts << t; };
    hooks.configBindIP = [this] { return m_bindIp; };
    hooks.setConfigBindIP = [this](const QString &ip) { m_bindIp = ip; };
    hooks.dataDirectory = [this] { return m_data.path(); };
    m_form = new TForm_Config_Unit(*m_comm, hooks);
    m_form->RebootPauseMs = 5000; // the lab's units are silent 4 s after a reboot
    // The module's own warnings join those of the dialog in one list, so a check of m_warnings
    // covers both.
    connect(m_comm, &TFrm_Communication::warning, m_comm,
            [this](const QString &, const QString &text) { m_warnings << text; });
}

// Reverse order of creation: the form goes first, since it holds a reference to the module.
void TestConfigUnitLab::cleanup()
{
    delete m_form;
    delete m_comm;
}

// The file is closed, and so written out, when f goes out of scope, before the caller starts a
// scan. A failed QVERIFY leaves only this helper: the test is marked as failed but runs on.
void TestConfigUnitLab::writeConfig(const QString &name, const QByteArray &content)
{
    QFile f(m_data.filePath(name));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
}

// Waits with the event loop running, which the scan's ticks need; a plain sleep would stop them. A
// scan takes about 5.8 s, so 9 s leaves room on a slow machine.
void TestConfigUnitLab::scanAndWait()
{
    QTRY_VERIFY_WITH_TIMEOUT(!m_form->scanRunning(), 9000);
}

void TestConfigUnitLab::scanListsEveryUnitAndWarnsOfTheSharedAddress()
{
    // Only the name counts in this test, as nothing is transferred.
    writeConfig("VR-200.1122334455.line.zelq", "x");
    QElapsedTimer t;
    t.start();
    // Returns while the scan is still running, so the checks up to scanAndWait() see the dialog in
    // its searching state, with its controls locked.
    m_form->ScanDevices();
    QVERIFY(m_form->visible);
    QCOMPARE(m_scripts, QStringList{"makeTransparent();"});
    QCOMPARE(m_form->soughtLabel, QStringLiteral("all"));
    QVERIFY(!m_form->scanEnabled);
    QVERIFY(!m_form->adapterBoxEnabled);
    QCOMPARE(m_form->status[0], QStringLiteral("Search.."));
    scanAndWait();
    // Five ticks of 1000 ms and the 800 ms pause.
    QVERIFY2(t.elapsed() >= 5700 && t.elapsed() < 7500, qPrintable(QString::number(t.elapsed())));
    QStringList listed;
    for (const auto &r : m_form->rows)
        listed << r.unit.serialnumber + "|" + r.unit.name + "|" + r.unit.unittype + "|" + r.unit.ip + "|" +
                      r.unit.mask + "|" + r.unit.mac;
    // Units may answer in any order. Each line starts with the serial number, so sorting gives a
    // fixed order to compare with.
    listed.sort();
    // None of the units lies in the PC's own subnet 192.168.200.x, yet all four must be listed.
    // The first and the last line share an address, which calls for the warning below.
    QCOMPARE(listed,
             QStringList({"1122334455|Press-Line-1|VR-200|192.168.0.100|255.255.255.0|00:1A:2B:00:00:01",
                          "2200110001|Mixer Hall 2|KVR7-LTE|192.168.0.101|255.255.255.0|00:1A:2B:00:00:02",
                          "3300220002|Dosing|418-332-EU|10.20.30.40|255.255.0.0|00:1A:2B:00:00:03",
                          "4400330003|Old-Press|VR-200|192.168.0.100|255.255.255.0|00:1A:2B:00:00:04"}));
    // One warning for the pair, not one for each of the two units.
    QCOMPARE(m_warnings, QStringList{"Attention: There are Devices with the same IP-Address!"});
    QCOMPARE(m_form->status[0], QStringLiteral("Ready"));
    QCOMPARE(m_form->status[1], QStringLiteral("4 Devices found"));
    QVERIFY(m_form->scanEnabled && m_form->adapterBoxEnabled && !m_form->busyCursor);
    QVERIFY(!m_comm->active());
    // The file's serial picks its unit: matching icon, selected, "go >>" enabled.
    QCOMPARE(m_form->configEntries, QStringList{"VR-200|1122334455|line"});
    // Guards the at() calls below, which need a valid index.
    QVERIFY(m_form->selectedRow >= 0);
    QCOMPARE(m_form->rows.at(m_form->selectedRow).unit.serialnumber, Press);
    // Counts the matching rows. Old-Press has the right type but another serial number, so it must
    // not be among them.
    int matching = 0;
    for (const auto &r : m_form->rows)
        matching += r.icon == Row::Matching;
    QCOMPARE(matching, 1);
    QVERIFY(m_form->goEnabled);
    QCOMPARE(m_form->Configure_Serialnumber, Press);
    // Selecting a unit that does not match disables "go >>".
    for (int i = 0; i < m_form->rows.size(); ++i)
        if (m_form->rows.at(i).icon == Row::NotMatching) {
            // One unmatched row is enough. If there were none, "go >>" would stay enabled and the
            // check after the loop would fail.
            m_form->deviceRowSelected(i);
            break;
        }
    QVERIFY(!m_form->goEnabled);
    m_form->cancelClick();
    QVERIFY(!m_form->visible);
    QCOMPARE(m_scripts.last(), QStringLiteral("clearTransparent();"));
}

void TestConfigUnitLab::configurationForAnyUnitOfATypeSelectsTheLastListed()
{
    // The empty serial between the two dots makes the file fit every unit of type VR-200.
    writeConfig("VR-200..any.zelq", "any");
    m_form->ScanDevices();
    scanAndWait();
    QList<int> matching;
    for (int i = 0; i < m_form->rows.size(); ++i)
        if (m_form->rows.at(i).icon == Row::Matching)
            matching << i;
    QCOMPARE(matching.size(), 2); // both VR-200 units
    // Rows come in the order of the answers, so the test can't name the unit; it only requires
    // that the last match wins.
    QCOMPARE(m_form->selectedRow, matching.last());
    // The serial number to configure is taken from the selected row, while the one searched for
    // stays empty as in the file name.
    QCOMPARE(m_form->Configure_Serialnumber, m_form->rows.at(matching.last()).unit.serialnumber);
    QCOMPARE(m_form->Search_UnitSerial, QString());
    QCOMPARE(m_form->Search_Unitname, QStringLiteral("any"));
    m_form->cancelClick();
}

void TestConfigUnitLab::transferActivatesAndRebootsTheUnit_data()
{
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("conftoolOff");
    QTest::addColumn<QString>("activation");
    // 2500 bytes take three blocks, the last one half full. The dot in "line.v2" must survive in
    // the file name and in the command.
    QTest::newRow("family 1, 2.5 blocks, .zel preferred")
        << Press << "VR-200"
        << "line.v2" << 2500 << false << "/bin/config_man.sh /var/tmp/VR-200.1122334455.line.v2.zel";
    // 1000 bytes fill exactly one block, the edge where an extra empty block could slip in. This
    // family has another activation command, and only a .zelq file is there.
    QTest::newRow("family 2, blank in the unit's name, service off")
        << Mixer << "KVR7-LTE"
        << "hall" << 1000 << true << "/etc/rc.d/init.d/cfg cp_cfg /var/tmp/KVR7-LTE.2200110001.hall.zelq";
}

void TestConfigUnitLab::transferActivatesAndRebootsTheUnit()
{
    QFETCH(QString, serial);
    QFETCH(QString, type);
    QFETCH(QString, name);
    QFETCH(int, size);
    QFETCH(bool, conftoolOff);
    QFETCH(QString, activation);
    // The last digit of the serial number is the seed, so the two units get different content.
    const QByteArray content = Content(size, serial.right(1).toInt());
    const QString base = type + "." + serial + "." + name;
    const bool withZel = activation.endsWith(".zel");
    // With both files present the .zel one must be sent. The other has different content, so a
    // wrong choice shows in the size and the hash as well as in the name.
    if (withZel) {
        writeConfig(base + ".zel", content);
        writeConfig(base + ".zelq", "the older download");
    } else {
        writeConfig(base + ".zelq", content);
    }
    // Starts the scan itself and remembers which configuration is wanted, so the matching unit is
    // already selected when the scan ends.
    m_form->ConfigureDevice(name, serial, type, conftoolOff);
    QCOMPARE(m_form->configLabel, name + ", Type = " + type + ", Serialnumber = " + serial);
    QCOMPARE(m_form->soughtLabel, name + ", Type = " + type + ", Serialnumber = " + serial);
    scanAndWait();
    QCOMPARE(m_form->configEntries.at(m_form->configIndex), type + "|" + serial + "|" + name);
    QVERIFY(m_form->goEnabled);
    // Turns to the transfer page and locks both boxes, so the choice can't change from here on.
    m_form->goClick();
    QCOMPARE(m_form->page, 1);
    QVERIFY(!m_form->configBoxEnabled && !m_form->adapterBoxEnabled);
    QElapsedTimer t;
    t.start();
    // Returns only when all steps are over, including the wait for the reboot, so the results can
    // be read right away.
    m_form->startClick();
    QVERIFY2(m_errors.isEmpty(), qPrintable(m_errors.join('\n')));
    for (int i = 0; i < 6; ++i)
        QCOMPARE(int(m_form->steps[i]), int(Step::Done));
    QCOMPARE(m_form->goCaption, QStringLiteral("Finished"));
    QCOMPARE(m_form->status[0], QStringLiteral("Transfer..6"));
    QVERIFY(m_form->startEnabled && m_form->goEnabled && m_form->backEnabled);
    // A shorter time would mean that the pause after the reboot was skipped.
    QVERIFY(t.elapsed() >= m_form->RebootPauseMs);
    QVERIFY(!m_comm->active());
    // From here on the unit's side is checked: what arrived, not what the dialog believes it sent.
    const QJsonObject unit = UnitsLab::unit(serial);
    const QString sent = base + (withZel ? ".zel" : ".zelq");
    QCOMPARE(unit["file"].toObject()["name"].toString(), sent);
    QCOMPARE(unit["file"].toObject()["size"].toInt(), content.size());
    QCOMPARE(unit["file"].toObject()["sha256"].toString(),
             QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex()));
    QCOMPARE(m_lab.storedFile(serial, sent), content);
    QVERIFY(unit["file"].toObject()["activated"].toBool());
    const QJsonArray acts = unit["activations"].toArray();
    // Exactly one, so a repeated request must not activate the file twice.
    QCOMPARE(acts.size(), 1);
    QCOMPARE(acts.at(0).toObject()["command"].toString(), activation);
    QCOMPARE(unit["reboots"].toInt(), 1);
    // "Finished" closes the dialog.
    m_form->goClick();
    QVERIFY(!m_form->visible);
    QCOMPARE(m_scripts.last(), QStringLiteral("clearTransparent();"));
}

// failedRow is the index of the step that must fail. Each message is given only as far as it is
// the same on every run.
void TestConfigUnitLab::failuresShowTheirMessageAndMarkTheirRow_data()
{
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QStringList>("switches"); // labctl units … before the transfer
    QTest::addColumn<bool>("file");
    QTest::addColumn<int>("failedRow");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("reboots");
    // 3.2.0 gives 320 and VR-200 needs 321, so the first step fails before any file is sent.
    QTest::newRow("firmware too old")
        << OldPress << "VR-200" << QStringList{} << true << 0
        << "The device has an older firmware version. (Version 3.2.0 -- build 2026)\r\n"
           "Please update the device to the newest version first!"
        << 0;
    // The switch lets the firmware step pass and silences the unit during the file step, hence row
    // 1.
    QTest::newRow("unit silent mid-transfer")
        << Dosing << "418-332-EU" << QStringList{"silent", Dosing, "2"} << true << 1
        << "An error occured while transfering the configuration file.\r\nPlease check if the device is "
           "powered on!"
        << 0;
    // The text stops at "file = " because the data directory is temporary and its path differs
    // from run to run.
    QTest::newRow("missing file") << Press << "VR-200" << QStringList{} << false << 1
                                  << "The config does not exists here.\r\nPlease check file = " << 0;
    // Firmware, start, three blocks, end, activation: the 8th datagram is the LAN request.
    QTest::newRow("LAN address") << Press << "VR-200" << QStringList{"drop", Press, "8"} << true << 3
                                 << "An error occured while getting the IP-Address of the device.\r\nPlease "
                                    "initiate the reboot manually."
                                 << 0;
    // The unit does reboot, so the count is 1, but it stays silent for longer than the shortened
    // wait lasts.
    QTest::newRow("unit does not come back")
        << Mixer << "KVR7-LTE" << QStringList{"reboot-silence", Mixer, "60"} << true << 4
        << "An error occured while waiting for the device to come up.\r\n"
           "Please check if the device is powered on and plugged to the network!"
        << 1;
}

void TestConfigUnitLab::failuresShowTheirMessageAndMarkTheirRow()
{
    QFETCH(QString, serial);
    QFETCH(QString, type);
    QFETCH(QStringList, switches);
    QFETCH(bool, file);
    QFETCH(int, failedRow);
    QFETCH(QString, message);
    QFETCH(int, reboots);
    if (file)
        writeConfig(type + "." + serial + ".cfg.zelq", Content(2500, 3));
    // Shorter than the units' silence after a reboot, which is fine here since no row expects a
    // unit to come back. With three attempts the last row fails quickly.
    m_form->RebootPauseMs = 1000;
    m_form->WaitForUnitAttempts = 3;
    m_form->ConfigureDevice("cfg", serial, type, false);
    scanAndWait();
    if (!file) {
        // The row is picked by hand (nothing matches without the file).
        for (int i = 0; i < m_form->rows.size(); ++i)
            if (m_form->rows.at(i).unit.serialnumber == serial) {
                // The icon must be set before the row is selected, because selecting a row that
                // doesn't match disables "go >>".
                m_form->rows[i].icon = Row::Matching;
                m_form->deviceRowSelected(i);
            }
        // Normally a matching box entry fills these two fields; without the file they are set by
        // hand so that the transfer looks for a file that is not there.
        m_form->Search_Unitname = "cfg";
        m_form->Search_UnitSerial = serial;
    }
    QVERIFY(m_form->goEnabled);
    m_form->goClick();
    // Set after the scan, since a silent unit would not be listed, and right before the start, so
    // that the datagram counts begin with the firmware request.
    if (!switches.isEmpty())
        QVERIFY(UnitsLab::labctl(QStringList{"units"} + switches));
    m_form->startClick();
    // The first failure ends the transfer; a later step must not add a second message.
    QCOMPARE(m_errors.size(), 1);
    QVERIFY2(m_errors.first().startsWith(message), qPrintable(m_errors.first()));
    // For failedRow 3 this expects steps 0 to 2 done, step 3 failed, and steps 4 and 5 still
    // pending.
    for (int i = 0; i < 6; ++i)
        QCOMPARE(int(m_form->steps[i]), i < failedRow    ? int(Step::Done)
                                        : i == failedRow ? int(Step::Failed)
                                                         : int(Step::Pending));
    // Every failure ends in status 255, whichever step it was, and the button keeps its caption
    // instead of changing to "Finished".
    QCOMPARE(m_form->status[0], QStringLiteral("Transfer..255"));
    QCOMPARE(m_form->goCaption, QStringLiteral("go >>"));
    QVERIFY(!m_comm->active());
    const QJsonObject unit = UnitsLab::unit(serial);
    QCOMPARE(unit["reboots"].toInt(), reboots);
    // The rows that fail later have already activated the file, so the check holds only up to step
    // 2.
    if (failedRow <= 2)
        QCOMPARE(unit["activations"].toArray().size(), 0);
}

void TestConfigUnitLab::cancelStopsAfterTheRunningStep()
{
    // Large enough, at 300 blocks, for the file step to be still running when the 100 ms timer
    // fires.
    const QByteArray content = Content(300000, 5);
    writeConfig("VR-200.1122334455.big.zelq", content);
    m_form->ConfigureDevice("big", Press, "VR-200", false);
    scanAndWait();
    m_form->goClick();
    // The changed signal can come more than once while step 1 runs; the flag lets only the first
    // one arm the timer.
    bool cancelled = false;
    connect(m_form, &TForm_Config_Unit::changed, m_form, [&] {
        if (!cancelled && m_form->steps[1] == Step::Running) {
            cancelled = true;
            // CANCEL comes later from the event loop, as a user's click would, not from inside the
            // signal. It can arrive because startClick() lets events through while it waits.
            QTimer::singleShot(100, m_form, [&] { m_form->cancelClick(); });
        }
    });
    m_form->startClick();
    // Without this check the test could pass although CANCEL was never pressed.
    QVERIFY(cancelled);
    QVERIFY(!m_form->visible);
    // Cancelling is no failure and must not show a message.
    QVERIFY(m_errors.isEmpty());
    QCOMPARE(int(m_form->steps[1]), int(Step::Done)); // the transfer ran to its end
    QCOMPARE(int(m_form->steps[2]), int(Step::Pending));
    const QJsonObject unit = UnitsLab::unit(Press);
    // The unit has the whole file, all 300000 bytes, but was neither told to activate it nor to
    // reboot, so it goes on with its old configuration.
    QCOMPARE(unit["file"].toObject()["size"].toInt(), content.size());
    QCOMPARE(unit["activations"].toArray().size(), 0);
    QCOMPARE(unit["reboots"].toInt(), 0);
    QVERIFY(!m_comm->active());
}

// Timers and sockets need an application object with an event loop, but no display.
QTEST_GUILESS_MAIN(TestConfigUnitLab)
#include "tst_config_unit_lab.moc"
