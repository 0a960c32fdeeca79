// The About dialog of the network information window: the program's icon, title, file version and
// copyright; modal, and never two at once.
#pragma once

#include <QDate>
#include <QDialog>
#include <QString>

class AboutDialog : public QDialog
{
    Q_OBJECT
public:
    // "Version <major>.<minor> (Build <release>.<build>)" of a four-part file version.
    static QString versionLine(const QString &fileVersion);
    // The copyright line, whose final year is the given date's.
    static QString copyrightLine(const QDate &today);

    explicit AboutDialog(QWidget *parent = nullptr);

    // Shows the dialog modally unless one is open already; true when this call showed it.
    static bool showOnce(QWidget *parent);
    static bool isOpen() { return s_open; }

private:
    static inline bool s_open = false;
};
