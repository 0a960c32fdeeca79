// The information menu's file commands: the desktop opens folders (never a shell), the system's
// dialogs ask the questions.
#include "client/ui/information_menu.h"

#include "client/core/main_controller.h"
#include "client/core/parameters.h"
#include "client/settings/support_archive.h"
#include "platform/folders/folders.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

void OpenDataDirectory1Click()
{
    // fromLocalFile escapes what a URL would read as syntax, so a "#" in the path stays part of
    // the folder name instead of cutting it off.
    QDesktopServices::openUrl(QUrl::fromLocalFile(GlobalSettings.ApplicationDataPath));
}

// Only supplies the dialogs: the four callbacks are filled in here and CreateSupportinformation
// decides which to call and when. The error callback holds the controller by reference, so it must
// not outlive it.
void CreateSupportinformation1Click(TForm_Main &controller, QWidget *parent)
{
    const QString title = QStringLiteral("Create Supportinformation");
    SupportInformationDialogs dialogs;
    // A cancelled dialog returns an empty string.
    dialogs.chooseFile = [parent, title](const QString &proposed) {
        // The overwrite question is ours, with its own text.
        return QFileDialog::getSaveFileName(parent, title, proposed, QStringLiteral("ZIP-File (*.zip)"),
                                            nullptr, QFileDialog::DontConfirmOverwrite);
    };
    dialogs.askYesNo = [parent, title](const QString &question) {
        // Anything but Yes counts as no, which includes closing the box with Escape.
        return QMessageBox::question(parent, title, question, QMessageBox::Yes | QMessageBox::No) ==
               QMessageBox::Yes;
    };
    dialogs.openFolder = [](const QString &folder) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    };
    dialogs.reportError = [&controller](const QString &error) { controller.ErrorMessages(error); };
    CreateSupportinformation(
        SupportSources(PrivateUserDirectory(UserFolder::State), ProgramName, ServiceLogDirectory()), ProgramName,
        dialogs);
}
