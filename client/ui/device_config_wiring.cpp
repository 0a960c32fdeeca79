#include "client/ui/device_config_wiring.h"

#include "client/core/main_controller.h"
#include "client/core/parameters.h"
#include "client/ui/main_window.h"

#include <QMessageBox>

namespace {

TForm_Config_Unit::Hooks DialogHooks(TForm_Main &controller, Browser &browser)
{
    TForm_Config_Unit::Hooks h;
    h.errorMessage = [&controller](const QString &t) { controller.ErrorMessages(t); };
    h.warningMessage = [&controller](const QString &t) { controller.WarningMessages(t); };
    h.runPageScript = [&browser](const QString &script) {
        if (browser.exists())
            browser.executeJavaScript(script);
    };
    h.configBindIP = [] { return GlobalSettings.ConfigBindIP; };
    h.setConfigBindIP = [](const QString &ip) {
        GlobalSettings.ConfigBindIP = ip;
        WriteParameters();
    };
    h.dataDirectory = [] { return GlobalSettings.ApplicationDataPath; };
    return h;
}

} // namespace

DeviceConfiguration::DeviceConfiguration(TForm_Main &controller, Browser &browser, MainWindow &mainWindow)
    : dialog(communication, DialogHooks(controller, browser))
    , debugWindow(communication, [] { return GlobalSettings.ConfigBindIP; })
    , window(
          dialog, &debugWindow, [] { return GlobalSettings.ApplicationDataPath; }, &mainWindow)
{
    QObject::connect(&mainWindow, &MainWindow::configureUnitRequested, &dialog,
                     &TForm_Config_Unit::ScanDevices);
    // Two units with one address: a warning box that does not hold up the scan.
    QObject::connect(&communication, &TFrm_Communication::warning, &window,
                     [this](const QString &caption, const QString &text) {
                         auto *box =
                             new QMessageBox(QMessageBox::Warning, caption, text, QMessageBox::Ok, &window);
                         box->setObjectName(QStringLiteral("SameAddressWarning"));
                         box->setAttribute(Qt::WA_DeleteOnClose);
                         box->open();
                     });
}
