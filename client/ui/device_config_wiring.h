// The local device configuration in the windowed client: the protocol module, the scan and
// transfer dialog with its window, the debug window, and their hand-overs — the page bridge's
// finished configuration download and the main window's "Configure/Scan devices".
#pragma once

#include "client/connection/controller_bridge_peers.h"
#include "client/devconfig/form_config_unit.h"
#include "client/ui/config_unit_window.h"

class Browser;
class MainWindow;
class TForm_Main;

class DeviceConfigBridgePeers : public ControllerBridgePeers
{
public:
    using ControllerBridgePeers::ControllerBridgePeers;
    void setDialog(TForm_Config_Unit *dialog) { m_dialog = dialog; }
    void ConfigureDevice(const QString &name, const QString &serial, const QString &deviceType,
                         bool conftooloff) override
    {
        if (m_dialog)
            m_dialog->ConfigureDevice(name, serial, deviceType, conftooloff);
    }

private:
    TForm_Config_Unit *m_dialog = nullptr;
};

class DeviceConfiguration
{
public:
    DeviceConfiguration(TForm_Main &controller, Browser &browser, MainWindow &mainWindow);

    TFrm_Communication communication;
    TForm_Config_Unit dialog;
    DeviceDebugWindow debugWindow;
    ConfigUnitWindow window;
};
