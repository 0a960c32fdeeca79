/*
 * Joins the device configuration parts to the rest of the client. DialogHooks() gives the dialog
 * its ways out: messages to the controller, scripts to the browser page, and the bind address to
 * and from GlobalSettings. The DeviceConfiguration constructor then connects the signals: the main
 * window's request starts a scan, the dialog's progress goes to the log, and the protocol module's
 * warnings open a box.
 */
#include "client/ui/device_config_wiring.h"

#include "client/core/main_controller.h"
#include "client/core/parameters.h"
#include "client/ui/main_window.h"
#include "common/log_file.h"

#include <QMessageBox>

namespace {

// The dialog's messages and step marks in the client log (with extended logging), one line each.
QString OneLine(QString text)
{
    // The pair is replaced before the single line feed, so it leaves one space and no stray CR:
    // "a\r\nb\nc" becomes "a b c".
    return text.replace(QLatin1String("\r\n"), QLatin1String(" "))
        .replace(QLatin1Char('\n'), QLatin1Char(' '));
}

const char *StepIconName(TForm_Config_Unit::StepIcon icon)
{
    // There is no default case, so a compiler can warn when a new icon is left out; Pending and
    // unknown values reach the return at the end.
    switch (icon) {
    case TForm_Config_Unit::StepIcon::Running:
        return "running";
    case TForm_Config_Unit::StepIcon::Done:
        return "done";
    case TForm_Config_Unit::StepIcon::Failed:
        return "failed";
    case TForm_Config_Unit::StepIcon::Pending:
        break;
    }
    return "pending";
}

// The lambdas keep references to the controller and the browser, so both must outlive the dialog
// that holds these hooks.
TForm_Config_Unit::Hooks DialogHooks(TForm_Main &controller, Browser &browser)
{
    TForm_Config_Unit::Hooks h;
    h.errorMessage = [&controller](const QString &t) {
        // Only the log gets the flattened text; the user sees the message with its line breaks.
        LogAdd(QStringLiteral("Device configuration: Message: ") + OneLine(t));
        controller.ErrorMessages(t);
    };
    h.warningMessage = [&controller](const QString &t) {
        LogAdd(QStringLiteral("Device configuration: Warning: ") + OneLine(t));
        controller.WarningMessages(t);
    };
    h.runPageScript = [&browser](const QString &script) {
        // With no browser the script is dropped, not kept for later.
        if (browser.exists())
            browser.executeJavaScript(script);
    };
    h.configBindIP = [] { return GlobalSettings.ConfigBindIP; };
    h.setConfigBindIP = [](const QString &ip) {
        // The address is stored first because WriteParameters() is given no value of its own.
        GlobalSettings.ConfigBindIP = ip;
        WriteParameters();
    };
    // The configurations the portal downloads are in the technician's own folder.
    h.dataDirectory = [&controller] { return controller.CertDir; };
    return h;
}

} // namespace

// The members are built in the order the header declares them, and each takes references to
// earlier ones: the dialog and debug window to communication, the window to both of those.
// Reordering the declarations would hand out objects not yet built, and break the reverse order of
// destruction.
DeviceConfiguration::DeviceConfiguration(TForm_Main &controller, Browser &browser, MainWindow &mainWindow)
    : dialog(communication, DialogHooks(controller, browser))
    , debugWindow(communication, [] { return GlobalSettings.ConfigBindIP; })
    , window(
          dialog, &debugWindow, [&controller] { return controller.CertDir; }, &mainWindow)
{
    QObject::connect(&mainWindow, &MainWindow::configureUnitRequested, &dialog,
                     &TForm_Config_Unit::ScanDevices);
    QObject::connect(
        &dialog, &TForm_Config_Unit::stepMarked, &dialog, [](int row, TForm_Config_Unit::StepIcon icon) {
            // value() gives an empty text for a row without a comment. Both strings go into one
            // arg() call, so a "%3" inside a step's text is not taken for a placeholder.
            LogAdd(QStringLiteral("Device configuration: step %1 \"%2\" %3")
                       .arg(row)
                       .arg(TForm_Config_Unit::StepComments.value(row), QLatin1String(StepIconName(icon))));
        });
    QObject::connect(&dialog, &TForm_Config_Unit::scanEnded, &dialog, [](int rows, int matching) {
        LogAdd(QStringLiteral("Device configuration: scan ended, %1 devices found, %2 matching")
                   .arg(rows)
                   .arg(matching));
    });
    QObject::connect(&dialog, &TForm_Config_Unit::transferEnded, &dialog, [](int state, bool cancelled) {
        LogAdd(QStringLiteral("Device configuration: transfer ended in state %1%2")
                   .arg(state)
                   .arg(cancelled ? QStringLiteral(" (cancelled)") : QString()));
    });
    // The wait for the unit after its reboot can be given fewer attempts (never more) through
    // the environment, so that a check of its failure does not take the full 82 s.
    bool ok = false;
    // Unset or non-numeric text leaves ok false. Zero, negative numbers and values at or above the
    // current count are ignored too. It is read once, here.
    const int attempts = qEnvironmentVariableIntValue("VELMORA_UNIT_WAIT_ATTEMPTS", &ok);
    if (ok && attempts >= 1 && attempts < dialog.WaitForUnitAttempts)
        dialog.WaitForUnitAttempts = attempts;
    // Two units with one address: a warning box that does not hold up the scan.
    QObject::connect(&communication, &TFrm_Communication::warning, &window,
                     [this](const QString &caption, const QString &text) {
                         // open() returns at once and blocks only input to the configuration
                         // window. That window is also the connection's context, so no warning
                         // arrives after it is destroyed.
                         auto *box =
                             new QMessageBox(QMessageBox::Warning, caption, text, QMessageBox::Ok, &window);
                         box->setObjectName(QStringLiteral("SameAddressWarning"));
                         box->setAttribute(Qt::WA_DeleteOnClose);
                         box->open();
                     });
}
