// Implementation of ini_file.h.
#include "common/ini_file.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QLocale>
#include <QRandomGenerator>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bytes 0x80..0x9F of code page 1252. The five bytes Windows leaves undefined (0x81, 0x8D,
// 0x8F, 0x90, 0x9D) become the C1 control of the same number, as Windows' own conversion
// does, so that every byte of a file survives a read and a rewrite.
const char16_t Cp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

QString fromCp1252(QByteArrayView bytes)
{
    QString out(bytes.size(), Qt::Uninitialized);
    QChar *dst = out.data();
    for (const char c : bytes) {
        const uchar b = uchar(c);
        *dst++ = (b >= 0x80 && b < 0xA0) ? QChar(Cp1252High[b - 0x80]) : QChar(b);
    }
    return out;
}

QByteArray toCp1252(QStringView text)
{
    QByteArray out(text.size(), Qt::Uninitialized);
    char *dst = out.data();
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
            *dst++ = char(u);
            continue;
        }
        int byte = '?';
        for (int k = 0; k < 32; ++k) {
            if (Cp1252High[k] == u) {
                byte = 0x80 + k;
                break;
            }
        }
        // A character outside the BMP is one '?', not two.
        if (QChar::isHighSurrogate(u) && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        *dst++ = char(byte);
    }
    out.truncate(dst - out.constData());
    return out;
}

// Whether every character of the text has a byte in code page 1252.
bool fitsCp1252(QStringView text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x80 || (u >= 0xA0 && u <= 0xFF))
            continue;
        if (std::find(std::begin(Cp1252High), std::end(Cp1252High), u) == std::end(Cp1252High))
            return false;
    }
    return true;
}

QString fromUtf16(QByteArrayView bytes, bool littleEndian)
{
    const qsizetype n = bytes.size() / 2; // a truncated last byte is dropped
    QString out(n, Qt::Uninitialized);
    QChar *dst = out.data();
    const auto *b = reinterpret_cast<const uchar *>(bytes.data());
    for (qsizetype i = 0; i < n; ++i) {
        const uchar lo = littleEndian ? b[2 * i] : b[2 * i + 1];
        const uchar hi = littleEndian ? b[2 * i + 1] : b[2 * i];
        dst[i] = QChar(char16_t(lo | (hi << 8)));
    }
    return out;
}

QByteArray toUtf16(QStringView text, bool littleEndian)
{
    QByteArray out(text.size() * 2, Qt::Uninitialized);
    char *dst = out.data();
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        *dst++ = char(littleEndian ? (u & 0xFF) : (u >> 8));
        *dst++ = char(littleEndian ? (u >> 8) : (u & 0xFF));
    }
    return out;
}

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

// Windows trims blanks and tabs around names and values, nothing else.
QStringView trimBlanks(QStringView s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return s.sliced(b, e - b);
}

// A line break inside a written name or value would start a new line in the file, and with it
// a section or key the caller never wrote; control characters become blanks.
QString sanitized(const QString &s)
{
    if (std::none_of(s.begin(), s.end(), [](QChar c) { return c.unicode() < 0x20 && c != u'\t'; }))
        return s;
    QString out = s;
    for (QChar &c : out) {
        if (c.unicode() < 0x20 && c != u'\t')
            c = u' ';
    }
    return out;
}

QString fold(const QString &s)
{
    return s.toCaseFolded();
}

bool parseInteger(QStringView s, qint64 &out)
{
    int hexStart = 0;
    if (s.startsWith(u'$'))
        hexStart = 1;
    else if (s.startsWith(u"0x", Qt::CaseInsensitive))
        hexStart = 2;
    if (hexStart) {
        const QStringView digits = s.sliced(hexStart);
        if (digits.isEmpty() || digits.size() > 16)
            return false;
        quint64 v = 0;
        for (const QChar c : digits) {
            const char16_t u = c.unicode();
            const int d = (u >= u'0' && u <= u'9')   ? u - u'0'
                          : (u >= u'a' && u <= u'f') ? u - u'a' + 10
                          : (u >= u'A' && u <= u'F') ? u - u'A' + 10
                                                     : -1;
            if (d < 0)
                return false;
            v = (v << 4) | quint64(d);
        }
        out = qint64(v); // sixteen digits wrap to negative, as a 64-bit register does
        return true;
    }
    qsizetype i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) {
        negative = s[i] == u'-';
        ++i;
    }
    if (i == s.size())
        return false;
    quint64 v = 0;
    const quint64 limit = negative ? quint64(std::numeric_limits<qint64>::max()) + 1
                                   : quint64(std::numeric_limits<qint64>::max());
    for (; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        if (c < u'0' || c > u'9')
            return false;
        const quint64 d = c - u'0';
        if (v > (limit - d) / 10)
            return false;
        v = v * 10 + d;
    }
    out = negative ? qint64(0 - v) : qint64(v);
    return true;
}

// The Umask line of /proc/self/status; umask() itself cannot be read without changing it,
// which would race with every other thread creating files.
mode_t currentUmask()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = status.readAll().split('\n');
        for (const QByteArray &line : lines) {
            if (line.startsWith("Umask:")) {
                bool ok = false;
                const uint v = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    return mode_t(v);
            }
        }
    }
    return 022;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

struct Line {
    QString raw;    // as read, written back unchanged unless the key's value changes
    QString key;    // key lines only: the name as spelled in the file
    QString folded; // key lines only: the name for comparing
    QString value;  // key lines only
    bool isKey = false;
};

struct Section {
    QString header; // the header line as read; empty for the lines before the first section
    QString name;
    QString folded;
    bool hasHeader = false;
    QList<Line> lines;
};

Line parseLine(const QString &raw, bool &isSection, QString &sectionName)
{
    Line line;
    line.raw = raw;
    isSection = false;
    const QStringView t = trimBlanks(raw);
    if (t.isEmpty() || t.front() == u';')
        return line;
    if (t.front() == u'[') {
        const qsizetype close = t.lastIndexOf(u']');
        if (close > 0) {
            isSection = true;
            sectionName = trimBlanks(t.sliced(1, close - 1)).toString();
        }
        return line;
    }
    const qsizetype eq = t.indexOf(u'=');
    if (eq <= 0)
        return line; // kept as it is, but not a key
    const QStringView key = trimBlanks(t.first(eq));
    if (key.isEmpty())
        return line;
    line.isKey = true;
    line.key = key.toString();
    line.folded = fold(line.key);
    line.value = trimBlanks(t.sliced(eq + 1)).toString();
    return line;
}

} // namespace

struct IniFile::Data {
    QString path;
    Encoding encoding = Encoding::Cp1252;
    bool encodingFromFile = false;
    QList<Section> sections;                // [0] holds the lines before the first header
    QHash<QString, QList<qsizetype>> index; // folded name -> sections of that name, in file order

    void rebuildIndex()
    {
        index.clear();
        for (qsizetype i = 0; i < sections.size(); ++i) {
            if (sections[i].hasHeader)
                index[sections[i].folded].append(i);
        }
    }

    const QList<qsizetype> *sectionsNamed(const QString &name) const
    {
        const auto it = index.constFind(fold(name));
        return it == index.cend() ? nullptr : &it.value();
    }

    // The first occurrence of the key in the sections of that name, or nullptr.
    Line *findKey(const QString &section, const QString &key)
    {
        const QList<qsizetype> *found = sectionsNamed(section);
        if (!found)
            return nullptr;
        const QString fk = fold(key);
        for (const qsizetype s : *found) {
            for (Line &line : sections[s].lines) {
                if (line.isKey && line.folded == fk)
                    return &line;
            }
        }
        return nullptr;
    }

    void parse(const QString &text)
    {
        sections.clear();
        sections.append(Section{});
        const qsizetype n = text.size();
        qsizetype start = 0;
        while (start < n) {
            qsizetype end = start;
            while (end < n && text[end] != u'\r' && text[end] != u'\n')
                ++end;
            addLine(text.mid(start, end - start));
            if (end < n && text[end] == u'\r' && end + 1 < n && text[end + 1] == u'\n')
                ++end;
            start = end + 1;
        }
        rebuildIndex();
    }

    void addLine(const QString &raw)
    {
        bool isSection = false;
        QString name;
        Line line = parseLine(raw, isSection, name);
        if (isSection) {
            Section s;
            s.header = raw;
            s.name = name;
            s.folded = fold(name);
            s.hasHeader = true;
            sections.append(std::move(s));
        } else {
            sections.last().lines.append(std::move(line));
        }
    }

    QString text() const
    {
        QString out;
        const QLatin1String crlf("\r\n");
        for (const Section &s : sections) {
            if (s.hasHeader)
                out += s.header + crlf;
            for (const Line &line : s.lines)
                out += line.raw + crlf;
        }
        return out;
    }

    void load()
    {
        sections.clear();
        sections.append(Section{});
        index.clear();
        QFile file(path);
        // Only a regular file is read: a FIFO or a device at the path must not block or flood us.
        if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
            return;
        parseBytes(file.readAll());
    }

    void parseBytes(const QByteArray &raw)
    {
        sections.clear();
        sections.append(Section{});
        index.clear();
        if (raw.isEmpty())
            return;
        QString text;
        if (raw.startsWith("\xEF\xBB\xBF")) {
            encoding = Encoding::Utf8Bom;
            text = QString::fromUtf8(QByteArrayView(raw).sliced(3));
        } else if (raw.startsWith("\xFF\xFE")) {
            encoding = Encoding::Utf16LeBom;
            text = fromUtf16(QByteArrayView(raw).sliced(2), true);
        } else if (raw.startsWith("\xFE\xFF")) {
            encoding = Encoding::Utf16BeBom;
            text = fromUtf16(QByteArrayView(raw).sliced(2), false);
        } else {
            encoding = Encoding::Cp1252;
            text = fromCp1252(raw);
        }
        encodingFromFile = true;
        // NUL characters come from damage (a zero-filled tail after a crash, a binary file at
        // the path); they are dropped so the text around them stays readable and writable.
        text.remove(QChar(u'\0'));
        parse(text);
    }

    QByteArray encoded() const
    {
        const QString t = text();
        switch (encoding) {
        case Encoding::Utf8Bom:
            return QByteArray("\xEF\xBB\xBF") + t.toUtf8();
        case Encoding::Utf16LeBom:
            return QByteArray("\xFF\xFE") + toUtf16(t, true);
        case Encoding::Utf16BeBom:
            return QByteArray("\xFE\xFF") + toUtf16(t, false);
        case Encoding::Cp1252:
            break;
        }
        return toCp1252(t);
    }
};

IniFile::IniFile(const QString &path)
    : d(std::make_unique<Data>())
{
    d->path = path;
    d->load();
}

IniFile::~IniFile() = default;

QString IniFile::fileName() const
{
    return d->path;
}

IniFile::Encoding IniFile::encoding() const
{
    return d->encoding;
}

void IniFile::setEncoding(Encoding encoding)
{
    if (!d->encodingFromFile)
        d->encoding = encoding;
}

void IniFile::reload()
{
    d->load();
}

void IniFile::setContent(const QByteArray &bytes)
{
    d->parseBytes(bytes);
}

QByteArray IniFile::content()
{
    if (d->encoding == Encoding::Cp1252 && !fitsCp1252(d->text()))
        d->encoding = Encoding::Utf8Bom;
    QByteArray bytes = d->encoded();
    if (d->encoding == Encoding::Cp1252 &&
        (bytes.startsWith("\xEF\xBB\xBF") || bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF"))) {
        d->encoding = Encoding::Utf8Bom;
        bytes = d->encoded();
    }
    return bytes;
}

bool IniFile::sectionExists(const QString &section) const
{
    return d->sectionsNamed(section) != nullptr;
}

bool IniFile::valueExists(const QString &section, const QString &key) const
{
    return d->findKey(section, key) != nullptr;
}

QStringList IniFile::sections() const
{
    QStringList out;
    QSet<QString> seen;
    for (const Section &s : d->sections) {
        if (s.hasHeader && !seen.contains(s.folded)) {
            seen.insert(s.folded);
            out.append(s.name);
        }
    }
    return out;
}

QStringList IniFile::keys(const QString &section) const
{
    QStringList out;
    const QList<qsizetype> *found = d->sectionsNamed(section);
    if (!found)
        return out;
    QSet<QString> seen;
    for (const qsizetype s : *found) {
        for (const Line &line : d->sections[s].lines) {
            if (line.isKey && !seen.contains(line.folded)) {
                seen.insert(line.folded);
                out.append(line.key);
            }
        }
    }
    return out;
}

QString IniFile::readString(const QString &section, const QString &key, const QString &def) const
{
    const Line *line = d->findKey(section, key);
    return line ? line->value : def;
}

qint64 IniFile::readInteger(const QString &section, const QString &key, qint64 def) const
{
    const Line *line = d->findKey(section, key);
    qint64 v = 0;
    return line && parseInteger(line->value, v) ? v : def;
}

bool IniFile::readBool(const QString &section, const QString &key, bool def) const
{
    const Line *line = d->findKey(section, key);
    qint64 v = 0;
    return line && parseInteger(line->value, v) ? v != 0 : def;
}

double IniFile::readFloat(const QString &section, const QString &key, double def) const
{
    const Line *line = d->findKey(section, key);
    if (!line)
        return def;
    bool ok = false;
    const double v = line->value.toDouble(&ok);
    return ok && std::isfinite(v) ? v : def;
}

void IniFile::writeString(const QString &section, const QString &key, const QString &value)
{
    const QString cleanKey = trimBlanks(sanitized(key)).toString();
    const QString cleanValue = trimBlanks(sanitized(value)).toString();
    if (cleanKey.isEmpty())
        return;
    if (Line *line = d->findKey(section, cleanKey)) {
        if (line->value != cleanValue) {
            line->value = cleanValue;
            line->raw = line->key + u'=' + cleanValue;
        }
        return;
    }
    Line line;
    line.key = cleanKey;
    line.folded = fold(cleanKey);
    line.value = cleanValue;
    line.raw = cleanKey + u'=' + cleanValue;
    line.isKey = true;

    if (const QList<qsizetype> *found = d->sectionsNamed(section)) {
        // Right after the last key of the section's first occurrence: blank lines and comments
        // that follow it usually introduce the next section and stay with it.
        QList<Line> &lines = d->sections[found->first()].lines;
        qsizetype at = lines.size();
        while (at > 0 && !lines[at - 1].isKey)
            --at;
        lines.insert(at, std::move(line));
        return;
    }

    const QString name = trimBlanks(sanitized(section)).toString();
    Section s;
    s.name = name;
    s.folded = fold(name);
    s.header = u'[' + name + u']';
    s.hasHeader = true;
    s.lines.append(std::move(line));
    // A blank line before a new section when the file does not already end with one.
    Section &last = d->sections.last();
    const QString lastRaw = last.lines.isEmpty() ? last.header : last.lines.last().raw;
    if (!trimBlanks(lastRaw).isEmpty())
        last.lines.append(Line{});
    d->sections.append(std::move(s));
    d->index[d->sections.last().folded].append(d->sections.size() - 1);
}

void IniFile::writeInteger(const QString &section, const QString &key, qint64 value)
{
    writeString(section, key, QString::number(value));
}

void IniFile::writeBool(const QString &section, const QString &key, bool value)
{
    writeString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

void IniFile::writeFloat(const QString &section, const QString &key, double value)
{
    writeString(section, key, QString::number(value, 'g', QLocale::FloatingPointShortest));
}

void IniFile::deleteKey(const QString &section, const QString &key)
{
    const QList<qsizetype> *found = d->sectionsNamed(section);
    if (!found)
        return;
    // Every occurrence goes: deleting only the first would uncover a later duplicate.
    const QString fk = fold(key);
    for (const qsizetype s : *found) {
        d->sections[s].lines.removeIf([&](const Line &line) { return line.isKey && line.folded == fk; });
    }
}

void IniFile::eraseSection(const QString &section)
{
    if (!d->sectionsNamed(section))
        return;
    const QString fs = fold(section);
    d->sections.removeIf([&](const Section &s) { return s.hasHeader && s.folded == fs; });
    d->rebuildIndex();
}

bool IniFile::save(bool privateFile)
{
    if (d->path.isEmpty())
        return false;
    // A file in code page 1252 that now holds a character the code page cannot carry (a Cyrillic
    // user name, say) is written as UTF-8 with a byte-order mark rather than losing it as '?'; so
    // is one whose text begins like a byte-order mark (a damaged file whose NULs were dropped):
    // written in code page 1252 it would be read back in another encoding.
    const QByteArray bytes = content();

    // A symbolic link is followed, so that the file it names is replaced and the link stays.
    QString target = d->path;
    const QFileInfo info(target);
    if (info.isSymLink()) {
        const QString canonical = info.canonicalFilePath();
        target = canonical.isEmpty() ? info.symLinkTarget() : canonical;
    }
    const QFileInfo targetInfo(target);
    const QByteArray targetName = QFile::encodeName(targetInfo.absoluteFilePath());
    const QByteArray dirName = QFile::encodeName(targetInfo.absolutePath());

    struct stat old {
    };
    const bool exists = ::stat(targetName.constData(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode))
        return false;

    // The temporary file is created private; it gets its final mode before it holds anything
    // of a private file's content and before anyone can see it under the real name.
    QByteArray tempName;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tempName = dirName + "/." + QFile::encodeName(targetInfo.fileName()) + '.' +
                   QByteArray::number(QRandomGenerator::global()->generate64(), 36) + ".tmp";
        fd = ::open(tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;

    mode_t mode = 0600;
    if (exists)
        mode = old.st_mode & 07777;
    else if (!privateFile)
        mode = 0666 & ~currentUmask();
    bool ok = ::fchmod(fd, mode) == 0;
    if (ok && exists && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
        // Only root can keep another owner; for anyone else the rename would fail anyway if
        // the directory is not theirs, and a file they may replace becomes theirs.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0 && ::geteuid() == 0)
            ok = false;
    }
    ok = ok && writeAll(fd, bytes) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = ::rename(tempName.constData(), targetName.constData()) == 0;
    if (!ok) {
        ::unlink(tempName.constData());
        return false;
    }
    // The rename itself is on disk only once the directory is.
    const int dirFd = ::open(dirName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    d->encodingFromFile = true;
    return true;
}
