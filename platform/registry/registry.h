// The Windows registry stand-in: two hives kept as INI files, one section per key path.
// HKLM is /etc/velmora/hklm.ini unless VELMORA_HKLM names another file; HKCU is
// $XDG_CONFIG_HOME/velmora/hkcu.ini (~/.config/...) unless VELMORA_HKCU does.
// Key paths compare without regard to case; leading and trailing backslashes are ignored and
// doubled ones count as one, so "\SOFTWARE\Brakstad\Velmora", "Software\\Brakstad\Velmora\" and
// "Software\Brakstad\Velmora" name the same key. A key exists when its section is in the file.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class IniFile;

enum class RegistryHive { LocalMachine, CurrentUser };

// The file that holds the hive (the environment override applied).
QString RegistryHivePath(RegistryHive hive);

class Registry
{
public:
    explicit Registry(RegistryHive hive);

    // Whether the hive's file could be read (a missing file is an empty hive, and readable).
    bool accessible() const;

    bool keyExists(const QString &key) const;
    QStringList valueNames(const QString &key) const;
    std::optional<QString> readString(const QString &key, const QString &name) const;
    // Binary values are stored as hexadecimal text with a "hex:" prefix.
    std::optional<QByteArray> readBinary(const QString &key, const QString &name) const;

    // Each write re-reads the hive and writes it back whole (the directory is made when missing,
    // a new HKCU file gets mode 0600); false when the file cannot be written, and false without
    // touching the file when it exists but cannot be read. Deleting an absent value is true.
    bool createKey(const QString &key);
    bool writeString(const QString &key, const QString &name, const QString &value);
    bool writeBinary(const QString &key, const QString &name, const QByteArray &value);
    bool deleteValue(const QString &key, const QString &name);

private:
    bool modify(const QString &key, const std::function<bool(IniFile &, const QString &)> &change);

    RegistryHive m_hive;
    QString m_path;
};
