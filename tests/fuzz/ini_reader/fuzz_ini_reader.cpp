// libFuzzer target over the INI reader: the input is a settings file as found on disk. It is
// read, saved and read again (the sections, keys and values must survive unchanged, and a second
// save must write the same bytes), then a value taken from the input is written and read back.
// The file lives on a memory file system where there is one, since every save syncs it.
#include "common/ini_file.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {
void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

struct Snapshot {
    QStringList sections;
    QList<QStringList> keys;
    QList<QStringList> values;
    bool operator==(const Snapshot &) const = default;
};

Snapshot snapshot(const IniFile &ini)
{
    Snapshot s;
    s.sections = ini.sections();
    for (const QString &section : s.sections) {
        check(ini.sectionExists(section));
        QStringList keys = ini.keys(section);
        QStringList values;
        for (const QString &key : keys) {
            check(ini.valueExists(section, key));
            values << ini.readString(section, key, QStringLiteral("\x01missing"));
        }
        s.keys << keys;
        s.values << values;
    }
    return s;
}

QByteArray contents(const QString &path)
{
    QFile f(path);
    check(f.open(QIODevice::ReadOnly));
    return f.readAll();
}

QString trimmedOfBlanks(QString s)
{
    for (QChar &c : s)
        if (c.unicode() < 0x20 && c != u'\t')
            c = u' ';
    qsizetype b = 0, e = s.size();
    while (b < e && (s[b] == u' ' || s[b] == u'\t'))
        ++b;
    while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t'))
        --e;
    return s.mid(b, e - b);
}

QString filePath()
{
    static std::unique_ptr<QTemporaryDir> dir;
    if (!dir) {
        const QString shm = QStringLiteral("/dev/shm");
        const QString base = QFileInfo(shm).isWritable() ? shm : QDir::tempPath();
        dir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/velmora-fuzz-ini-XXXXXX"));
        check(dir->isValid());
    }
    return dir->filePath(QStringLiteral("settings.ini"));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString path = filePath();
    {
        QFile f(path);
        check(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        check(f.write(bytes) == bytes.size());
    }

    IniFile ini(path);
    const Snapshot read = snapshot(ini);
    for (const QString &section : read.sections) {
        // Integer, Boolean and float readers stay total on any value.
        for (const QString &key : ini.keys(section)) {
            const qint64 n = ini.readInteger(section, key, -7);
            const bool integer = n != -7 || ini.readInteger(section, key, 3) != 3;
            if (integer)
                check(ini.readBool(section, key, false) == (n != 0) &&
                      ini.readBool(section, key, true) == (n != 0));
            else
                check(!ini.readBool(section, key, false) && ini.readBool(section, key, true));
            (void)ini.readFloat(section, key, 0.5);
        }
    }
    check(ini.save());
    const QByteArray saved = contents(path);
    if (!bytes.contains('\0') && !bytes.isEmpty() && (bytes.endsWith('\n') || bytes.endsWith('\r')) &&
        ini.encoding() == IniFile::Encoding::Cp1252) {
        // Unchanged lines are written back exactly.
        QByteArray normal = bytes;
        normal.replace("\r\n", "\n").replace('\r', '\n').replace("\n", "\r\n");
        check(saved == normal);
    }

    IniFile again(path);
    check(again.encoding() == ini.encoding());
    check(snapshot(again) == read);
    check(again.save());
    check(contents(path) == saved);

    // A value from the input is written into a section the file may already have.
    const qsizetype cut = bytes.indexOf('=');
    const QString value = QString::fromUtf8(cut < 0 ? bytes : bytes.mid(cut + 1));
    const QString section = read.sections.isEmpty() ? QStringLiteral("Fuzz") : read.sections.last();
    again.writeString(section, QStringLiteral("FuzzValue"), value);
    check(again.readString(section, QStringLiteral("FuzzValue"), QString()) == trimmedOfBlanks(value));
    check(again.save());
    IniFile written(path);
    check(written.readString(section, QStringLiteral("FuzzValue"), QString()) == trimmedOfBlanks(value));
    return 0;
}
