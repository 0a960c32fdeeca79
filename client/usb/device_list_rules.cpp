// Implementation of device_list_rules.h.
#include "client/usb/device_list_rules.h"

// Turns the raw texts about shared devices into what the list shows and what a connect request
// loops over: a setting is cut at its first colon, a caption is built, and a port text becomes
// entries. The functions keep no state and do not call one another.
tUsbNetSetting SplitUsbNetSetting(const QString &setting)
{
    tUsbNetSetting s;
    const qsizetype colon = setting.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return s;
    s.hasColon = true;
    s.ip = setting.left(colon);
    s.port = setting.mid(colon + 1);
    return s;
}

QString UsbRowCaption(const QString &name, const QString &setting)
{
    QString caption = name.isEmpty() ? QStringLiteral("Unknown") : name;
    // Either mark suppresses the suffix; the match is case-sensitive, and an empty setting has
    // neither, so "Cam" becomes "Camcallback:".
    if (!setting.contains(QLatin1String("RDP")) && !setting.contains(QLatin1Char(':')))
        caption += QStringLiteral("callback:");
    return caption;
}

QStringList SplitCommaText(const QString &text)
{
    QStringList out;
    const auto blank = [](QChar c) { return c.unicode() >= 1 && c.unicode() <= 32; };
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && blank(text[i]))
        ++i;
    while (i < n) {
        QString entry;
        if (text[i] == QLatin1Char('"')) {
            ++i;
            while (i < n) {
                if (text[i] == QLatin1Char('"')) {
                    // Two quotes in a row add one quote and stay inside the entry; a single one
                    // closes it. Without a closing quote the entry runs to the end of the text.
                    if (i + 1 < n && text[i + 1] == QLatin1Char('"')) {
                        entry += QLatin1Char('"');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                entry += text[i++];
            }
        } else {
            const qsizetype start = i;
            while (i < n && !blank(text[i]) && text[i] != QLatin1Char(',') && text[i] != QChar(0))
                ++i;
            entry = text.mid(start, i - start);
        }
        out << entry;
        while (i < n && blank(text[i]))
            ++i;
        if (i < n && text[i] == QLatin1Char(',')) {
            // "a," gives "a" and an empty entry, but in "a, " the comma is not the last character,
            // so no entry is added.
            if (i + 1 == n)
                out << QString();
            do
                ++i;
            while (i < n && blank(text[i]));
        }
    }
    return out;
}
