// How one shared device becomes a row of the USB-over-IP device list, and how a port list
// text is split. Pure functions.
#pragma once

#include <QString>
#include <QStringList>

struct tUsbNetSetting {
    QString ip = QStringLiteral("0.0.0.0");
    QString port = QStringLiteral("0");
    bool hasColon = false;
};

// The device's network setting "address:port" split at the first ":"; without a ":" the
// address is "0.0.0.0" and the port "0".
tUsbNetSetting SplitUsbNetSetting(const QString &setting);

// The row caption: the name ("Unknown" when empty), with "callback:" appended when the
// network setting contains neither "RDP" nor ":".
QString UsbRowCaption(const QString &name, const QString &setting);

// A comma text: entries separated by commas or blanks (any character up to the space),
// double quotes group an entry (a doubled quote inside is one quote); two commas in a row
// give an empty entry, and so does a comma at the end.
QStringList SplitCommaText(const QString &text);
