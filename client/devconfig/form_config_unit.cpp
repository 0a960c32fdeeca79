/*
 * Runs the device scan and the configuration transfer behind the dialog and keeps the state the
 * window draws. An entry call loads the adapters, opens the socket and collects replies until the
 * timers end the scan; then the rows are matched against the chosen configuration. A matching row
 * supplies the unit type and serial number that startClick hands to the transfer. The transfer is
 * a loop of numbered states on the main thread that processes events between steps, so clicks can
 * arrive while it runs. Public fields carry the state, and changed() tells the window to redraw.
 */
#include "client/devconfig/form_config_unit.h"

#include "client/devconfig/config_rules.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>

// The order is that of the rows in steps: setStep(3, ...) marks "reboot device".
const QStringList TForm_Config_Unit::StepComments = {
    QStringLiteral("checking firmwareversion"), QStringLiteral("transfer configuration file"),
    QStringLiteral("activate configuration"),   QStringLiteral("reboot device"),
    QStringLiteral("wait for device"),          QStringLiteral("finished")};

TForm_Config_Unit::TForm_Config_Unit(TFrm_Communication &communication, Hooks hooks, QObject *parent)
    : QObject(parent)
    , m_comm(communication)
    , m_hooks(std::move(hooks))
{
    TimerScan.setInterval(ScanTickMs);
    TimerScan.setTimerType(Qt::PreciseTimer);
    TimerTransfer.setInterval(500);
    m_scanEndPause.setSingleShot(true);
    m_scanEndPause.setTimerType(Qt::PreciseTimer);
    connect(&TimerScan, &QTimer::timeout, this, &TForm_Config_Unit::TimerScanTick);
    connect(&m_scanEndPause, &QTimer::timeout, this, &TForm_Config_Unit::TimeOutScan);
    connect(&TimerTransfer, &QTimer::timeout, this, [this] {
        // The bar runs through 0 to 4 and starts again; the full value 5 is left for a finished
        // transfer.
        progressTransfer = progressTransfer + 1 >= ProgressMax ? 0 : progressTransfer + 1;
        emit changed();
    });
    resetSteps();
}

// Empty search fields make ScanNetwork show "all" as the sought device. The scan is started before
// show(), so show() has to cope with a scan in progress.
void TForm_Config_Unit::ScanDevices()
{
    Search_Unitname.clear();
    Search_UnitSerial.clear();
    Search_Unittype.clear();
    Search_ConftoolOff = false;
    if (ScanNetwork())
        show();
}

// The search fields must be set before ScanNetwork, which builds its label from them; TimeOutScan
// later uses them to choose the matching configuration entry.
void TForm_Config_Unit::ConfigureDevice(const QString &_config_name, const QString &_serial,
                                        const QString &_devicetype, bool _conftool_off)
{
    Search_Unitname = _config_name;
    Search_UnitSerial = _serial;
    Search_Unittype = _devicetype;
    Search_ConftoolOff = _conftool_off;
    configLabel = _config_name + QStringLiteral(", Type = ") + _devicetype +
                  QStringLiteral(", Serialnumber = ") + _serial;
    if (ScanNetwork())
        show();
}

// Fills the adapter box and brings the stored bind address and the broadcast address into line
// with the chosen adapter. Returns false, after an error message, when no adapter can be offered.
// From there on the list is not empty, so c.index is a valid position.
bool TForm_Config_Unit::LoadNetworkAdapters()
{
    adapterEntries.clear();
    vNetworkInterfaceList.clear();
    tNetworkInterfaceList all;
    if (m_hooks.networkInterfaces)
        m_hooks.networkInterfaces(all);
    vNetworkInterfaceList = OfferedAdapters(all);
    for (const tNetworkInterface &n : vNetworkInterfaceList)
        adapterEntries << n.AddrIP + QLatin1Char('|') + n.Adaptername;
    adapterIndex = adapterEntries.isEmpty() ? -1 : 0;
    if (adapterEntries.isEmpty()) {
        emit changed();
        m_hooks.errorMessage(QStringLiteral(
            "There is no network adapater found on your computer. Please check your network settings!"));
        return false;
    }
    const BindChoice c = ChooseBindAdapter(vNetworkInterfaceList, m_hooks.configBindIP());
    adapterIndex = c.index;
    vSelectedNetworkInterface = c.index;
    // socketOn reads the address back through the hooks, so a replacement has to be stored before
    // the socket is opened.
    if (!c.storeAddress.isEmpty())
        m_hooks.setConfigBindIP(c.storeAddress);
    emit changed();
    if (c.notFoundWarning)
        m_hooks.warningMessage(QStringLiteral("Your previous selected network adapater was not found any "
                                              "more. We selected the first valid adapter now!"));
    if (c.firstUseWarning)
        m_hooks.warningMessage(QStringLiteral(
            "You are using this software the first time. We selected the first valid network adapter now!"));
    m_comm.SetBroadcastIP(vNetworkInterfaceList.at(c.index).Broadcast);
    return true;
}

// Stores the address for the next socketOn and passes on the broadcast address of the same
// adapter; the two must change together. It does not start a new scan.
void TForm_Config_Unit::adapterChosen(int index)
{
    if (index < 0 || index >= vNetworkInterfaceList.size())
        return;
    adapterIndex = index;
    vSelectedNetworkInterface = index;
    m_hooks.setConfigBindIP(vNetworkInterfaceList.at(index).AddrIP);
    m_comm.SetBroadcastIP(vNetworkInterfaceList.at(index).Broadcast);
    emit changed();
}

void TForm_Config_Unit::LoadConfigFiles()
{
    configEntries.clear();
    const QDir dir(m_hooks.dataDirectory());
    // The pattern covers both .zel and .zelq, the two extensions the transfer tries. If both exist
    // for one name, the box gets two equal entries.
    const QStringList files =
        dir.entryList({QStringLiteral("*.zel*")}, QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
    for (const QString &f : files)
        configEntries << ConfigFileEntry(f);
    configIndex = configEntries.isEmpty() ? -1 : 0;
    emit changed();
}

// The stored address is read at each call, so a newly chosen adapter counts from the next call on.
bool TForm_Config_Unit::socketOn()
{
    return m_comm.ServerActive(true, m_hooks.configBindIP());
}

bool TForm_Config_Unit::ScanNetwork()
{
    // The result tells whether there is an adapter at all, not whether the scan started.
    if (!LoadNetworkAdapters())
        return false;
    scanEnabled = false;
    // A device is named here when name, type and serial number are all known; one empty field is
    // enough for "all".
    soughtLabel = !Search_Unitname.isEmpty() && !Search_Unittype.isEmpty() && !Search_UnitSerial.isEmpty()
                      ? Search_Unitname + QStringLiteral(", Type = ") + Search_Unittype +
                            QStringLiteral(", Serialnumber = ") + Search_UnitSerial
                      : QStringLiteral("all");
    m_hooks.runPageScript(QStringLiteral("makeTransparent();"));
    status = {QStringLiteral("Search.."), QString(), QString()};
    busyCursor = true;
    progressScan = 0;
    rows.clear();
    selectedRow = -1;
    adapterBoxEnabled = false;
    emit changed();
    if (!socketOn()) {
        // The stored address is on no adapter any more (or cannot be bound): say so and leave
        // the controls usable, so another adapter can be chosen and the scan started again.
        scanEnabled = true;
        adapterBoxEnabled = true;
        busyCursor = false;
        status = {QStringLiteral("Ready"), QString(), QString()};
        emit changed();
        m_hooks.errorMessage(QStringLiteral("The network adapter with the address ") +
                             m_hooks.configBindIP() +
                             QStringLiteral(" cannot be used for the device search. Please select another "
                                            "network adapter!"));
        // Still true, so that the entry calls go on to show() and the user can reach the adapter
        // box.
        return true;
    }
    m_scanning = true;
    m_comm.ScanNetwork([this](const tunitdata &u) { ScanCallback(u); });
    // ScanTickMs is a public field that may have changed since the constructor set the interval.
    TimerScan.setInterval(ScanTickMs);
    TimerScan.start();
    return true;
}

// Rows are just collected while the scan runs. Their icon is provisional until TimeOutScan lets
// SelectDevice2Config compare them with the chosen entry.
void TForm_Config_Unit::ScanCallback(const tunitdata &unit)
{
    // Already on the main thread: datagrams arrive through its event loop.
    rows.append(DeviceRow{unit, RowIcon::NotMatching});
    emit changed();
}

void TForm_Config_Unit::TimerScanTick()
{
    ++progressScan;
    emit changed();
    // With the preset values this is five ticks of 1000 ms and a pause of 800 ms, so replies are
    // accepted for about 5.8 seconds.
    if (progressScan >= ScanTicks) {
        TimerScan.stop();
        m_scanEndPause.start(ScanEndPauseMs);
    }
}

// The common end of a scan, reached from the pause timer or from cancelClick. Both timers are
// stopped because a cancel can fall into the ticks or into the pause; a timer left running would
// end the scan a second time.
void TForm_Config_Unit::TimeOutScan()
{
    TimerScan.stop();
    m_scanEndPause.stop();
    m_scanning = false;
    progressScan = ProgressMax;
    m_comm.ServerActive(false, QString());
    busyCursor = false;
    status = {QStringLiteral("Ready"), QString::number(rows.size()) + QStringLiteral(" Devices found"),
              status[2]};
    progressScan = 0;
    if (page == 0)
        configBoxEnabled = true;
    // Built in the form ConfigFileEntry produces, so whole entries can be compared. After
    // ScanDevices it is "||"; if no entry equals the text, the first one is taken.
    const QString wanted =
        Search_Unittype + QLatin1Char('|') + Search_UnitSerial + QLatin1Char('|') + Search_Unitname;
    const int at = configEntries.indexOf(wanted);
    configIndex = at >= 0 ? at : (configEntries.isEmpty() ? -1 : 0);
    scanEnabled = true;
    adapterBoxEnabled = true;
    emit changed();
    // This sets the icons, so it has to come before the count of matching rows.
    SelectDevice2Config();
    int matching = 0;
    for (const DeviceRow &r : rows)
        matching += r.icon == RowIcon::Matching ? 1 : 0;
    emit scanEnded(int(rows.size()), matching);
}

void TForm_Config_Unit::configEntryChosen(int index)
{
    if (index < 0 || index >= configEntries.size())
        return;
    configIndex = index;
    SelectDevice2Config();
}

// Marks the rows that fit the chosen configuration and selects one of them. It also overwrites the
// sought name and serial number with those of the entry, because the transfer builds the file path
// from them.
void TForm_Config_Unit::SelectDevice2Config()
{
    if (configIndex < 0 || configIndex >= configEntries.size())
        return;
    const ConfigEntryParts p = SplitConfigEntry(configEntries.at(configIndex));
    int select = -1;
    for (int i = 0; i < rows.size(); ++i) {
        const tunitdata &u = rows.at(i).unit;
        // An entry with a serial number is compared by that number alone; one without, such as
        // "T||name", fits each unit of type T.
        const bool match = p.serial.isEmpty() ? p.devicetype == u.unittype : p.serial == u.serialnumber;
        rows[i].icon = match ? RowIcon::Matching : RowIcon::NotMatching;
        if (match)
            select = i; // the last one matched stays selected
    }
    Search_Unitname = p.name;
    Search_UnitSerial = p.serial;
    if (select >= 0)
        deviceRowSelected(select);
    emit changed();
}

// Relies on the icons set by SelectDevice2Config: a row marked as matching enables the go button.
// The row's serial number goes to Configure_Serialnumber, which addresses the unit, while
// Search_UnitSerial names the file; the two differ when the entry has no serial number.
void TForm_Config_Unit::deviceRowSelected(int row)
{
    if (row < 0 || row >= rows.size())
        return;
    selectedRow = row;
    if (rows.at(row).icon == RowIcon::Matching) {
        goEnabled = true;
        Search_Unittype = rows.at(row).unit.unittype;
        Configure_Serialnumber = rows.at(row).unit.serialnumber;
    } else {
        goEnabled = false;
    }
    emit changed();
}

void TForm_Config_Unit::resetSteps()
{
    steps.fill(StepIcon::Pending);
    emit changed();
}

void TForm_Config_Unit::setStep(int row, StepIcon icon)
{
    // The index is not checked, so row must be 0 to 5.
    steps[size_t(row)] = icon;
    emit stepMarked(row, icon);
    emit changed();
}

void TForm_Config_Unit::goClick()
{
    // After a finished transfer the button reads "Finished" and closes the dialog. show() resets
    // the steps, so a reopened dialog does not close at the first click.
    if (page == 1 && steps[5] == StepIcon::Done) {
        hide();
        return;
    }
    if (page == 0)
        page = 1;
    if (page == 1)
        steps.fill(StepIcon::Pending);
    configBoxEnabled = page == 0;
    // The adapter must not change under a running scan, whose socket is bound to the address
    // chosen before.
    adapterBoxEnabled = page == 0 && !m_scanning;
    configLabel = Search_Unitname + QStringLiteral(", Type = ") + Search_Unittype +
                  QStringLiteral(", Serialnumber = ") + Search_UnitSerial;
    emit changed();
}

void TForm_Config_Unit::backClick()
{
    if (page > 0)
        --page;
    configBoxEnabled = page == 0;
    adapterBoxEnabled = page == 0 && !m_scanning;
    emit changed();
}

void TForm_Config_Unit::scanClick()
{
    // A second scan would clear the rows and restart the progress while replies to the first still
    // arrive.
    if (!m_scanning)
        ScanNetwork();
}

void TForm_Config_Unit::cancelClick()
{
    if (m_scanning) {
        // TimeOutScan is called directly, so a cancelled scan also closes the socket, enables the
        // controls again and emits scanEnded.
        TimerScan.stop();
        TimeOutScan();
    }
    // A running transfer looks at this flag after each step and then leaves its loop. Without a
    // transfer it has no effect, since TransferConfiguration clears it at its start.
    Cancel_Transfer = true;
    hide();
}

// Puts the dialog back to page 0 with fresh steps and captions. It may run during a scan and
// leaves the rows and the scan's progress alone. The go button stays off until a matching row is
// selected.
void TForm_Config_Unit::show()
{
    page = 0;
    backEnabled = true;
    goEnabled = false;
    goCaption = QStringLiteral("go >>");
    startEnabled = true;
    configBoxEnabled = true;
    LoadConfigFiles();
    // The adapters again: the box follows the stored address (no warning the second time).
    const bool scanning = m_scanning;
    LoadNetworkAdapters();
    adapterBoxEnabled = !scanning;
    resetSteps();
    visible = true;
    emit changed();
    emit visibleChanged(true);
}

void TForm_Config_Unit::hide()
{
    // Keeps the page script, the socket call and visibleChanged from running again when the dialog
    // is already closed.
    if (!visible)
        return;
    visible = false;
    m_hooks.runPageScript(QStringLiteral("clearTransparent();"));
    // A running transfer step keeps its socket until its own end (closing it would lose the
    // reply it waits for); the transfer switches the socket off when it stops.
    if (!m_transferring)
        m_comm.ServerActive(false, QString());
    emit changed();
    emit visibleChanged(false);
}

// Waits in a local event loop, so timers, datagrams and clicks are still handled. A cancel does
// not shorten the wait; it is noticed once the current step is over.
void TForm_Config_Unit::pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// Returns when the transfer has ended, although events are handled meanwhile. A second click can
// therefore arrive during the first call, which m_transferring catches.
void TForm_Config_Unit::startClick()
{
    if (m_transferring)
        return;
    status[0] = QStringLiteral("Transfer..");
    resetSteps();
    busyCursor = true;
    progressTransfer = 0;
    startEnabled = backEnabled = goEnabled = false;
    emit changed();
    TransferConfiguration(Search_Unitname, Search_UnitSerial, Search_Unittype, Configure_Serialnumber,
                          Search_ConftoolOff);
    // Enabled after success, failure and cancel alike: the user can start again, go back, or close
    // the dialog with the go button.
    startEnabled = backEnabled = goEnabled = true;
    busyCursor = false;
    emit changed();
}

// A state machine with one state per pass. States 0 to 6 are the regular steps, 201 to 206 show an
// error and mark the failed row, and 255 switches the socket off and ends the loop. _serial,
// _devicetype and _config_name locate the file, while _configure_serialnumber addresses the unit.
// The call blocks until the end, which transferEnded reports.
void TForm_Config_Unit::TransferConfiguration(const QString &_config_name, const QString &_serial,
                                              const QString &_devicetype,
                                              const QString &_configure_serialnumber, bool _conftool_off)
{
    m_transferring = true;
    Cancel_Transfer = false;
    TimerTransfer.start();
    adapterBoxEnabled = false;
    emit changed();
    const QString sn = _configure_serialnumber;
    const QString dataDir = m_hooks.dataDirectory();
    int state = 0;
    int configType = 0;
    int waitAttempts = 0;
    QString firmwareText;
    QString path;
    bool finished = false;
    bool cancelled = false;
    while (!finished) {
        switch (state) {
        case 0:
            // A state of its own, so that the running icon is shown before the firmware request
            // occupies the thread.
            setStep(0, StepIcon::Running);
            state = 1;
            break;
        case 1: {
            firmwareText.clear();
            socketOn();
            m_comm.CMD_RD_Firmware(sn, firmwareText);
            int a = 0, b = 0, c = 0;
            // An empty reply decodes to 0, which is below each bound, so it ends in 201 just like
            // old firmware. The family found here is needed again to activate the configuration.
            configType = getvalidFirmwareVersion(decodeFirmwareVersion(firmwareText, a, b, c), _devicetype);
            if (configType == 0) {
                state = 201;
            } else {
                setStep(0, StepIcon::Done);
                state = 2;
            }
            break;
        }
        case 2:
            setStep(1, StepIcon::Running);
            // .zel is preferred to .zelq. For a type that is not a plain name the path is empty,
            // which does not exist either and leads to 202.
            path = ConfigFilePath(dataDir, _devicetype, _serial, _config_name, QStringLiteral(".zel"));
            if (!QFile::exists(path))
                path = ConfigFilePath(dataDir, _devicetype, _serial, _config_name, QStringLiteral(".zelq"));
            if (!QFile::exists(path)) {
                state = 202;
            } else {
                socketOn();
                if (m_comm.FileTransfer(sn, path)) {
                    setStep(1, StepIcon::Done);
                    state = 3;
                } else {
                    state = 203;
                }
            }
            break;
        case 3:
            setStep(2, StepIcon::Running);
            // The file may have disappeared since the transfer, as events were handled in between.
            if (!QFile::exists(path)) {
                state = 202;
            } else {
                QString response;
                socketOn();
                if (m_comm.ActivateConfig(sn, _devicetype, path, configType, response)) {
                    setStep(2, StepIcon::Done);
                    state = 4;
                } else {
                    state = 204;
                }
            }
            break;
        case 4: {
            setStep(3, StepIcon::Running);
            QString lan;
            socketOn();
            m_comm.CMD_RD_LAN(sn, lan);
            // The reboot is sent only after a LAN reply of at least four characters; otherwise 206
            // asks the user to reboot by hand.
            if (lan.size() >= 4) {
                socketOn();
                m_comm.CMD_Reboot(sn);
                // Gives the unit time to go down and come back before state 5 asks for it; 20
                // seconds by default.
                pause(RebootPauseMs);
                setStep(3, StepIcon::Done);
                state = 5;
            } else {
                state = 206;
            }
            break;
        }
        case 5:
            setStep(4, StepIcon::Running);
            // With this flag the unit is not asked for its serial number, and the step counts as
            // done at once.
            if (_conftool_off) {
                setStep(4, StepIcon::Done);
                state = 6;
            } else {
                QString read;
                socketOn();
                if (m_comm.CMD_RD_Serialnumber(sn, read)) {
                    setStep(4, StepIcon::Done);
                    // The state stays 5 after a failed attempt, so the next pass asks again, with
                    // events and the cancel test in between. By default the 41st failure leads to
                    // 205.
                    state = 6;
                } else if (++waitAttempts >= WaitForUnitAttempts) {
                    state = 205;
                }
            }
            break;
        case 6:
            TimerTransfer.stop(); // the bar stays full
            setStep(5, StepIcon::Done);
            // goes with the mark on row 5: goClick tests that mark and closes the dialog.
            goCaption = QStringLiteral("Finished");
            progressTransfer = ProgressMax;
            m_comm.ServerActive(false, QString());
            finished = true;
            break;
        case 201:
            setStep(0, StepIcon::Failed);
            m_hooks.errorMessage(
                QStringLiteral("The device has an older firmware version. (") + firmwareText +
                QStringLiteral(")\r\nPlease update the device to the newest version first!"));
            state = 255;
            break;
        case 202:
            setStep(1, StepIcon::Failed);
            m_hooks.errorMessage(QStringLiteral("The config does not exists here.\r\nPlease check file = ") +
                                 path);
            state = 255;
            break;
        case 203:
            setStep(1, StepIcon::Failed);
            m_hooks.errorMessage(
                QStringLiteral("An error occured while transfering the configuration file.\r\n"
                               "Please check if the device is powered on!"));
            state = 255;
            break;
        case 204:
            setStep(2, StepIcon::Failed);
            m_hooks.errorMessage(QStringLiteral("An error occured while activating the configuration.\r\n"
                                                "Please check if the device is powered on!"));
            state = 255;
            break;
        case 205:
            setStep(4, StepIcon::Failed);
            m_hooks.errorMessage(
                QStringLiteral("An error occured while waiting for the device to come up.\r\n"
                               "Please check if the device is powered on and plugged to the "
                               "network!"));
            state = 255;
            break;
        case 206:
            setStep(3, StepIcon::Failed);
            m_hooks.errorMessage(
                QStringLiteral("An error occured while getting the IP-Address of the device.\r\n"
                               "Please initiate the reboot manually."));
            state = 255;
            break;
        case 255:
        default:
            // Failures meet here after their message, so the socket is switched off in one place
            // and the last state reported is 255.
            m_comm.ServerActive(false, QString());
            finished = true;
            break;
        }
        // Shows the state the step led to, not the one just run: "Transfer..2" appears once the
        // firmware is accepted.
        status[0] = QStringLiteral("Transfer..") + QString::number(state);
        emit changed();
        // Lets the window repaint and delivers a click on cancel, which the test below needs to
        // see.
        QCoreApplication::processEvents();
        // Tested after the last pass too, so a cancel arriving there is reported as cancelled with
        // state 6 or 255.
        if (Cancel_Transfer) {
            m_comm.ServerActive(false, QString());
            cancelled = true;
            break;
        }
    }
    TimerTransfer.stop();
    // Cleared before the signal, so a receiver of transferEnded already sees the transfer as over
    // and may start another.
    m_transferring = false;
    emit changed();
    emit transferEnded(state, cancelled);
}
