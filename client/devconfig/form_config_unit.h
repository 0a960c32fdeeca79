// TForm_Config_Unit: the scan and configuration-transfer dialog's logic and state. The window
// (client/ui/config_unit_window.*) draws this state and forwards the user's clicks; the dialog
// reaches the rest of the client through the hooks below, so it runs under QCoreApplication.
#pragma once

#include "client/devconfig/adapter_info.h"
#include "client/devconfig/frm_communication.h"

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <array>
#include <functional>

class TForm_Config_Unit : public QObject
{
    Q_OBJECT
public:
    enum class RowIcon { NotMatching, Matching };
    enum class StepIcon { Pending, Running, Done, Failed };
    struct DeviceRow {
        tunitdata unit;
        RowIcon icon = RowIcon::NotMatching;
    };
    static const QStringList StepComments;

    // What the dialog needs of the client.
    struct Hooks {
        std::function<void(const QString &)> errorMessage;   // the main window's ErrorMessages
        std::function<void(const QString &)> warningMessage; // WarningMessages
        std::function<void(const QString &)> runPageScript;  // in the portal page's main frame
        std::function<QString()> configBindIP;
        std::function<void(const QString &)> setConfigBindIP; // stores and saves the settings
        std::function<QString()> dataDirectory;
        std::function<bool(tNetworkInterfaceList &)> networkInterfaces = GetNetworkInterfaces;
    };

    TForm_Config_Unit(TFrm_Communication &communication, Hooks hooks, QObject *parent = nullptr);

    // Entries.
    void ScanDevices();
    void ConfigureDevice(const QString &_config_name, const QString &_serial, const QString &_devicetype,
                         bool _conftool_off);
    bool ScanNetwork();
    void TransferConfiguration(const QString &_config_name, const QString &_serial,
                               const QString &_devicetype, const QString &_configure_serialnumber,
                               bool _conftool_off);

    // The user's actions, as the window forwards them.
    void scanClick();
    void goClick();
    void backClick();
    void cancelClick();
    void startClick();
    void configEntryChosen(int index);
    void adapterChosen(int index);
    void deviceRowSelected(int row);

    // Dialog state.
    QString Search_Unitname, Search_UnitSerial, Search_Unittype, Configure_Serialnumber;
    bool Search_ConftoolOff = false;
    int Action = 0;
    bool Cancel_Transfer = false;
    tNetworkInterfaceList vNetworkInterfaceList;
    int vSelectedNetworkInterface = -1;
    QTimer TimerScan;
    QTimer TimerTransfer;

    // What the window shows.
    bool visible = false;
    int page = 0; // 0 scan, 1 configure
    QStringList configEntries;
    int configIndex = -1;
    bool configBoxEnabled = true;
    QStringList adapterEntries;
    int adapterIndex = -1;
    bool adapterBoxEnabled = true;
    QList<DeviceRow> rows;
    int selectedRow = -1;
    std::array<StepIcon, 6> steps{};
    int progressScan = 0, progressTransfer = 0;
    static constexpr int ProgressMax = 5;
    QString soughtLabel = QStringLiteral("----");
    QString configLabel;
    bool scanEnabled = true, backEnabled = true, goEnabled = false, startEnabled = true;
    QString goCaption = QStringLiteral("go >>");
    std::array<QString, 3> status{QStringLiteral("Ready"), QString(), QString()};
    bool busyCursor = false;
    bool scanRunning() const { return m_scanning; }
    bool transferRunning() const { return m_transferring; }

    // Timings of the sequence (tests shorten the pause after the reboot and the attempts).
    int ScanTickMs = 1000;
    int ScanTicks = 5;
    int ScanEndPauseMs = 800;
    int RebootPauseMs = 20000;
    int WaitForUnitAttempts = 41;

    void show();
    void hide();

signals:
    void changed();
    void visibleChanged(bool visible);
    // A step row got its icon (running, done, failed).
    void stepMarked(int row, TForm_Config_Unit::StepIcon icon);
    // The transfer loop ended: in state 6 (finished), 255 (after a failure), or, with "CANCEL",
    // after the step it was running (cancelled set, lastState the state that step led to).
    void transferEnded(int lastState, bool cancelled);
    // The scan ended: its rows and how many of them match the chosen configuration.
    void scanEnded(int rows, int matching);

private:
    bool LoadNetworkAdapters();
    void LoadConfigFiles();
    void ScanCallback(const tunitdata &unit);
    void TimerScanTick();
    void TimeOutScan();
    void SelectDevice2Config();
    void resetSteps();
    void setStep(int row, StepIcon icon);
    bool socketOn();
    void pause(int ms);

    TFrm_Communication &m_comm;
    Hooks m_hooks;
    QTimer m_scanEndPause;
    bool m_scanning = false;
    bool m_transferring = false;
};
