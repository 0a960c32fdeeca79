/*
 * Loads a window's settings from registry values and stores them back under the same value names.
 * Reading starts from a struct holding its defaults and replaces a number, flag or rectangle only
 * when the stored value parses and passes its check, so a damaged value costs that one setting and
 * not the rest. Numbers and flags travel as decimal text, the rectangle as a 16-byte little-endian
 * block.
 */
#include "client/netinfo/netinfo_settings.h"

#include "platform/registry/registry.h"

#include <QtEndian>

namespace {
// An absent value and text that is no decimal int both give nullopt, so callers need a single test
// to keep a default: "12" gives 12, "0x1" gives nullopt.
std::optional<int> readInt(const Registry &registry, const QString &key, const char *name)
{
    const std::optional<QString> text = registry.readString(key, QString::fromLatin1(name));
    bool ok = false;
    const int value = text ? text->toInt(&ok) : 0;
    return ok ? std::optional<int>(value) : std::nullopt;
}

// Leaves value untouched when nothing usable is stored, so it must hold the default on entry.
void readBool(const Registry &registry, const QString &key, const char *name, bool &value)
{
    if (const std::optional<int> stored = readInt(registry, key, name))
        value = *stored != 0;
}
} // namespace

QString NetinfoSettings::key(const QString &programName)
{
    return QStringLiteral("\\Software\\Drunmoth\\%1\\").arg(programName);
}

NetinfoSettings NetinfoSettings::read(const Registry &registry, const QString &key)
{
    NetinfoSettings s;
    // The size must be exactly 16, since four 32-bit numbers are read from the raw bytes below.
    if (const std::optional<QByteArray> bounds = registry.readBinary(key, QStringLiteral("Position"));
        bounds && bounds->size() == 16) {
        const auto *v = reinterpret_cast<const uchar *>(bounds->constData());
        const int left = qFromLittleEndian<qint32>(v), top = qFromLittleEndian<qint32>(v + 4);
        const int right = qFromLittleEndian<qint32>(v + 8), bottom = qFromLittleEndian<qint32>(v + 12);
        // Stored right and bottom lie one past the edge, whereas QRect counts its last pixel as
        // inside. Left 100 and right 740 become a QRect from 100 to 739, 640 wide. Empty or
        // inverted bounds leave position unset.
        if (right > left && bottom > top)
            s.position = QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
    }
    if (const std::optional<int> state = readInt(registry, key, "WindowState");
        state && *state >= 0 && *state <= 2)
        s.windowState = *state;
    readBool(registry, key, "ShowToolBar", s.showToolBar);
    readBool(registry, key, "ShowStatusBar", s.showStatusBar);
    readBool(registry, key, "ShowByName", s.showByName);
    readBool(registry, key, "ShowAllEndpoints", s.showAllEndpoints);
    readBool(registry, key, "AutoRefresh", s.autoRefresh);
    readBool(registry, key, "AppendStatistics", s.appendStatistics);
    readBool(registry, key, "AutoSave", s.autoSave);
    readBool(registry, key, "CloseToTray", s.closeToTray);
    if (const std::optional<int> type = readInt(registry, key, "StatType");
        type && *type >= 0 && *type < StatTypeCount)
        s.statType = *type;
    if (const std::optional<int> interval = readInt(registry, key, "Interval"); interval && *interval > 0)
        s.interval = *interval;
    s.lastFile = registry.readString(key, QStringLiteral("LastFile")).value_or(QString());
    return s;
}

bool NetinfoSettings::write(Registry &registry, const QString &key) const
{
    bool ok = true;
    // Without a position the value is not written, so one stored earlier stays.
    if (position) {
        QByteArray bounds(16, '\0');
        auto *v = reinterpret_cast<uchar *>(bounds.data());
        qToLittleEndian<qint32>(position->left(), v);
        qToLittleEndian<qint32>(position->top(), v + 4);
        qToLittleEndian<qint32>(position->right() + 1, v + 8);
        qToLittleEndian<qint32>(position->bottom() + 1, v + 12);
        // The write stands before "&& ok" here and below, so a failure is remembered but the
        // remaining values are still written.
        ok = registry.writeBinary(key, QStringLiteral("Position"), bounds) && ok;
    }
    auto number = [&](const char *name, int value) {
        ok = registry.writeString(key, QString::fromLatin1(name), QString::number(value)) && ok;
    };
    number("WindowState", windowState);
    number("ShowToolBar", showToolBar);
    number("ShowStatusBar", showStatusBar);
    number("ShowByName", showByName);
    number("ShowAllEndpoints", showAllEndpoints);
    number("AutoRefresh", autoRefresh);
    number("AppendStatistics", appendStatistics);
    number("AutoSave", autoSave);
    number("CloseToTray", closeToTray);
    number("StatType", statType);
    number("Interval", interval);
    ok = registry.writeString(key, QStringLiteral("LastFile"), lastFile) && ok;
    return ok;
}
