// The person at the update check, scripted: every box is recorded, the questions are answered
// from queues, the desktop handler only records the file it would have opened.
#pragma once

#include "client/update/update_user.h"

#include <QStringList>

#include <functional>

class RecordingUser : public UpdateUser
{
public:
    QStringList boxes; // "error: …", "info: …", "confirm: …", "new: …"
    QList<bool> newVersionAnswers, confirmAnswers;
    QStringList opened;
    bool handlerStarts = true;
    std::function<void()> onConfirm; // runs while the confirmation box is up

    void ErrorBox(const QString &text) override { boxes << QStringLiteral("error: ") + text; }
    void InformationBox(const QString &text) override { boxes << QStringLiteral("info: ") + text; }
    bool ConfirmBox(const QString &text) override
    {
        boxes << QStringLiteral("confirm: ") + text;
        if (onConfirm)
            onConfirm();
        return confirmAnswers.isEmpty() ? false : confirmAnswers.takeFirst();
    }
    bool NewVersionMessageBox(const QString &msg) override
    {
        boxes << QStringLiteral("new: ") + msg;
        return newVersionAnswers.isEmpty() ? false : newVersionAnswers.takeFirst();
    }
    bool OpenWithDefaultHandler(const QString &file) override
    {
        opened << file;
        return handlerStarts;
    }
};
