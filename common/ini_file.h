// A Windows INI file held whole in memory: read once, changed in memory, written back whole.
// Sections and keys compare without regard to case; the file's encoding (UTF-8 or UTF-16 by
// byte-order mark, otherwise Windows code page 1252) is kept on rewrite, except that a code page
// 1252 file that comes to hold a character the code page cannot carry is rewritten as UTF-8 with
// a byte-order mark, so no character is lost (so is one whose text, once the NULs of a damaged
// file are dropped, begins like a byte-order mark and would read back in another encoding).
// Names and values are trimmed of blanks and tabs; quotes are part of the value. Lines that are
// neither headers nor "key=value" (comments, blank lines, text without "=") and lines the
// program never changes are written back exactly. When a section appears more than once, a key
// is looked up in its occurrences in file order, a write changes the first occurrence of the key
// (a new key goes to the first occurrence of the section), and a delete removes them all.
// Not thread-safe: one object per thread, and writers of one file must not overlap.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class IniFile
{
public:
    enum class Encoding { Cp1252, Utf8Bom, Utf16LeBom, Utf16BeBom };

    // Reads the file at once. A missing or unreadable file reads as empty. NUL characters of a
    // damaged file are dropped; its other lines are kept and written back as they were.
    explicit IniFile(const QString &path);
    ~IniFile();
    IniFile(const IniFile &) = delete;
    IniFile &operator=(const IniFile &) = delete;

    QString fileName() const;
    Encoding encoding() const;
    void setEncoding(Encoding encoding); // for a new file; a read file keeps its own

    // Reads the file again, dropping unsaved changes.
    void reload();
    // Takes the bytes of a file read by the caller (who opened it with checks of his own) as if
    // they had been read from the file; content() gives the bytes save() would write.
    void setContent(const QByteArray &bytes);
    QByteArray content();

    bool sectionExists(const QString &section) const;
    bool valueExists(const QString &section, const QString &key) const;
    QStringList sections() const;                   // in file order, as spelled in the file
    QStringList keys(const QString &section) const; // in file order, as spelled in the file

    QString readString(const QString &section, const QString &key, const QString &def) const;
    // Decimal, or hexadecimal with a "$" or "0x" prefix; anything else gives def.
    qint64 readInteger(const QString &section, const QString &key, qint64 def) const;
    // Read as an integer: non-zero is true; a value that is not an integer gives def.
    bool readBool(const QString &section, const QString &key, bool def) const;
    // Decimal separator "." (the Linux system's); a value that is not a number gives def.
    double readFloat(const QString &section, const QString &key, double def) const;

    // A new key goes after the last key of its section; a new section to the end of the file.
    // Line breaks and other control characters in names and values are written as blanks.
    // A key name must not hold "=" nor begin with ";" or "[": the file has no way to say so.
    void writeString(const QString &section, const QString &key, const QString &value);
    void writeInteger(const QString &section, const QString &key, qint64 value);
    void writeBool(const QString &section, const QString &key, bool value); // "1" / "0"
    void writeFloat(const QString &section, const QString &key, double value);
    void deleteKey(const QString &section, const QString &key);
    void eraseSection(const QString &section);

    // Writes the whole file in its encoding with CR LF line ends, through a temporary file in
    // the same directory that is synced to disk and renamed over the old one, so a failed write
    // or a crash never leaves half a file. The mode of a new file is 0600 when privateFile is
    // set (otherwise 0666 less the umask); an existing file keeps its mode and, for root, its
    // owner. A symbolic link is followed. The directory must exist. Returns false on error.
    bool save(bool privateFile = false);

private:
    struct Data;
    std::unique_ptr<Data> d;
};
