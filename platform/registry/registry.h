// The Windows registry stand-in: two hives kept as INI files, one section per key path.
// HKLM is /etc/velmora/hklm.ini unless VELMORA_HKLM names another file; HKCU is
// $XDG_CONFIG_HOME/velmora/hkcu.ini (~/.config/...) unless VELMORA_HKCU does.
// Key paths compare without regard to case; leading and trailing backslashes are ignored, so
// "\SOFTWARE\Brakstad\Velmora" and "Software\Brakstad\Velmora" name the same key.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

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

    // Each write re-reads the hive and writes it back whole; false when the file cannot be written.
    bool createKey(const QString &key);
    bool writeString(const QString &key, const QString &name, const QString &value);
    bool writeBinary(const QString &key, const QString &name, const QByteArray &value);
    bool deleteValue(const QString &key, const QString &name);

private:
    RegistryHive m_hive;
    QString m_path;
};
