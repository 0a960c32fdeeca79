// The registry stand-in over IniFile: every call reads the hive file afresh, so two programs
// (the client and the service) and two Registry objects always see each other's writes.
#include "platform/registry/registry.h"

#include "common/ini_file.h"

#include <QDir>
#include <QFileInfo>

namespace {

const QString BinaryPrefix = QStringLiteral("hex:");

// "\SOFTWARE\\Brakstad\Velmora\" -> "SOFTWARE\Brakstad\Velmora": the client builds key paths
// by joining parts that each begin with a backslash, so doubled separators must not make a
// different key.
QString normalisedKey(const QString &key)
{
    const QStringList parts = key.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    return parts.join(QLatin1Char('\\'));
}

// The section that holds the key as the file spells it, or an empty string. A hand-edited hive
// may write "[\SOFTWARE\X]"; it is the same key as "SOFTWARE\X".
QString findSection(const IniFile &ini, const QString &key)
{
    const QString wanted = normalisedKey(key);
    if (wanted.isEmpty())
        return QString();
    for (const QString &section : ini.sections()) {
        if (normalisedKey(section).compare(wanted, Qt::CaseInsensitive) == 0)
            return section;
    }
    return QString();
}

bool isHexText(QStringView text)
{
    if (text.size() % 2 != 0)
        return false;
    for (QChar c : text) {
        const bool hex = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                         (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
                         (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
        if (!hex)
            return false;
    }
    return true;
}

} // namespace

QString RegistryHivePath(RegistryHive hive)
{
    if (hive == RegistryHive::LocalMachine) {
        const QString path = qEnvironmentVariable("VELMORA_HKLM");
        return path.isEmpty() ? QStringLiteral("/etc/velmora/hklm.ini") : path;
    }
    const QString path = qEnvironmentVariable("VELMORA_HKCU");
    if (!path.isEmpty())
        return path;
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(config) + QStringLiteral("/velmora/hkcu.ini");
}

Registry::Registry(RegistryHive hive)
    : m_hive(hive), m_path(RegistryHivePath(hive))
{
}

bool Registry::accessible() const
{
    const QFileInfo info(m_path);
    if (!info.exists())
        return true;
    return info.isFile() && info.isReadable();
}

bool Registry::keyExists(const QString &key) const
{
    if (!accessible())
        return false;
    const IniFile ini(m_path);
    return !findSection(ini, key).isEmpty();
}

QStringList Registry::valueNames(const QString &key) const
{
    if (!accessible())
        return {};
    const IniFile ini(m_path);
    const QString section = findSection(ini, key);
    return section.isEmpty() ? QStringList() : ini.keys(section);
}

std::optional<QString> Registry::readString(const QString &key, const QString &name) const
{
    if (!accessible())
        return std::nullopt;
    const IniFile ini(m_path);
    const QString section = findSection(ini, key);
    if (section.isEmpty() || !ini.valueExists(section, name))
        return std::nullopt;
    return ini.readString(section, name, QString());
}

std::optional<QByteArray> Registry::readBinary(const QString &key, const QString &name) const
{
    const std::optional<QString> text = readString(key, name);
    if (!text || !text->startsWith(BinaryPrefix, Qt::CaseInsensitive))
        return std::nullopt;
    const QStringView digits = QStringView(*text).mid(BinaryPrefix.size());
    // QByteArray::fromHex skips what is not a digit; a damaged value must not read as other bytes.
    if (!isHexText(digits))
        return std::nullopt;
    return QByteArray::fromHex(digits.toLatin1());
}

bool Registry::createKey(const QString &key)
{
    // An existing key needs no rewrite of the hive.
    if (keyExists(key))
        return true;
    return modify(key, [](IniFile &, const QString &) { return true; });
}

bool Registry::writeString(const QString &key, const QString &name, const QString &value)
{
    if (name.isEmpty())
        return false;
    return modify(key, [&](IniFile &ini, const QString &section) {
        ini.writeString(section, name, value);
        return true;
    });
}

bool Registry::writeBinary(const QString &key, const QString &name, const QByteArray &value)
{
    return writeString(key, name, BinaryPrefix + QString::fromLatin1(value.toHex()));
}

bool Registry::deleteValue(const QString &key, const QString &name)
{
    if (!accessible())
        return false;
    {
        const IniFile ini(m_path);
        const QString section = findSection(ini, key);
        if (section.isEmpty() || !ini.valueExists(section, name))
            return true; // nothing to delete, nothing to write
    }
    return modify(key, [&](IniFile &ini, const QString &section) {
        ini.deleteKey(section, name);
        return true;
    });
}

bool Registry::modify(const QString &key, const std::function<bool(IniFile &, const QString &)> &change)
{
    const QString normalised = normalisedKey(key);
    // A hive that exists but cannot be read would be read as empty and then written back
    // empty: every other key in it would be lost.
    if (normalised.isEmpty() || !accessible())
        return false;
    if (!QDir().mkpath(QFileInfo(m_path).absolutePath()))
        return false;
    IniFile ini(m_path);
    QString section = findSection(ini, normalised);
    const bool created = section.isEmpty();
    if (created)
        section = normalised;
    if (!change(ini, section))
        return false;
    if (created && !ini.sectionExists(section)) {
        // IniFile makes a section only by writing into it; a key with nothing in it still has
        // to appear as "[section]" so that keyExists finds it.
        ini.writeString(section, QStringLiteral("_"), QString());
        ini.deleteKey(section, QStringLiteral("_"));
    }
    // The user's hive may hold the network window's and other private settings.
    return ini.save(m_hive == RegistryHive::CurrentUser);
}
