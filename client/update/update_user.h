// What the update check asks of the person in front of the client: its boxes, the "New Version"
// dialog and the desktop's handler for the downloaded package. The windowed client shows real
// windows; tests record what would have been shown and answer from a script.
#pragma once

#include <QString>

class UpdateUser
{
public:
    virtual ~UpdateUser() = default;
    // Boxes with a single OK button.
    virtual void ErrorBox(const QString &text) = 0;
    virtual void InformationBox(const QString &text) = 0;
    // A box with Yes and No; true for Yes.
    virtual bool ConfirmBox(const QString &text) = 0;
    // The "New Version" dialog (its text may hold a link); true for Yes.
    virtual bool NewVersionMessageBox(const QString &msg) = 0;
    // Hands the file to the desktop's default handler; true when that handler was started.
    virtual bool OpenWithDefaultHandler(const QString &file) = 0;
};
