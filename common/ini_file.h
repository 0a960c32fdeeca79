// A Windows INI file held whole in memory: read once, changed in memory, written back whole.
// Sections and keys compare without regard to case; the file's encoding (UTF-8 or UTF-16 by
// byte-order mark, otherwise Windows code page 1252) is kept on rewrite.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class IniFile
{
public:
    enum class Encoding { Cp1252, Utf8Bom, Utf16LeBom, Utf16BeBom };

    // Reads the file at once. A missing, unreadable or binary file reads as empty.
    explicit IniFile(const QString &path);
    ~IniFile();
    IniFile(const IniFile &) = delete;
    IniFile &operator=(const IniFile &) = delete;

    QString fileName() const;
    Encoding encoding() const;
    void setEncoding(Encoding encoding); // for a new file; a read file keeps its own

    // Reads the file again, dropping unsaved changes.
    void reload();

    bool sectionExists(const QString &section) const;
    bool valueExists(const QString &section, const QString &key) const;
    QStringList sections() const;                       // in file order, as spelled in the file
    QStringList keys(const QString &section) const;     // in file order, as spelled in the file

    QString readString(const QString &section, const QString &key, const QString &def) const;
    // Decimal, or hexadecimal with a "$" or "0x" prefix; anything else gives def.
    qint64 readInteger(const QString &section, const QString &key, qint64 def) const;
    // Read as an integer: non-zero is true; a value that is not an integer gives def.
    bool readBool(const QString &section, const QString &key, bool def) const;
    // Decimal separator "." (the Linux system's); a value that is not a number gives def.
    double readFloat(const QString &section, const QString &key, double def) const;

    // A new key goes to the end of its section; a new section to the end of the file.
    void writeString(const QString &section, const QString &key, const QString &value);
    void writeInteger(const QString &section, const QString &key, qint64 value);
    void writeBool(const QString &section, const QString &key, bool value); // "1" / "0"
    void writeFloat(const QString &section, const QString &key, double value);
    void deleteKey(const QString &section, const QString &key);
    void eraseSection(const QString &section);

    // Writes the whole file in its encoding with CR LF line ends, through a temporary file
    // renamed over the old one, so a failed write never leaves half a file. The mode of a new
    // file is 0600 when privateFile is set; an existing file keeps its mode. Returns false on error.
    bool save(bool privateFile = false);

private:
    struct Data;
    std::unique_ptr<Data> d;
};
