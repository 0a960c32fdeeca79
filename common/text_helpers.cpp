// Implementation of text_helpers.h.
#include "common/text_helpers.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>

#include <cstring>

const QStringList &PortTable()
{
    static const QStringList table = {QStringLiteral("1194"), QStringLiteral("80"), QStringLiteral("443")};
    return table;
}

bool IsValidIPv4(const QString &text)
{
    const QList<QStringView> fields = QStringView(text).split(u'.');
    if (fields.size() != 4)
        return false;
    for (const QStringView field : fields) {
        if (field.isEmpty())
            return false;
        int value = 0;
        for (const QChar c : field) {
            if (c < u'0' || c > u'9')
                return false;
            value = value * 10 + (c.unicode() - u'0');
            if (value > 255)
                return false;
        }
    }
    return true;
}

namespace {

// Characters a URL uses for its structure, plus the unreserved ones: they stay as they are so
// that a whole address keeps working after encoding. '+' is not among them: the decoder reads it
// as a blank, as form bodies write one.
bool keptInUrl(uchar b)
{
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9'))
        return true;
    return std::strchr("-._~:/?#[]@!$&'()*,;=", b) != nullptr && b != 0;
}

bool keptInComponent(uchar b)
{
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
           b == '.' || b == '_' || b == '~';
}

template<typename Keep> QString percentEncode(const QString &text, Keep keep)
{
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = text.toUtf8();
    QString out;
    out.reserve(utf8.size());
    for (const char c : utf8) {
        const uchar b = uchar(c);
        if (keep(b)) {
            out += QLatin1Char(char(b));
        } else {
            out += u'%';
            out += QLatin1Char(hex[b >> 4]);
            out += QLatin1Char(hex[b & 0xF]);
        }
    }
    return out;
}

int hexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

// Escaped bytes are UTF-8 as every current page sends them; a run that is not valid UTF-8 came
// from a page in a Latin-1 charset and is read as such rather than as replacement characters.
QString decodeEscapedBytes(const QByteArray &bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(bytes);
    return utf8.hasError() ? QString::fromLatin1(bytes) : text;
}

} // namespace

QString URLEncodeText(const QString &text)
{
    return percentEncode(text, keptInUrl);
}

QString URLEncodeComponent(const QString &text)
{
    return percentEncode(text, keptInComponent);
}

QString URLDecodeText(const QString &text)
{
    QString out;
    out.reserve(text.size());
    QByteArray escaped;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c == u'%' && i + 2 < n && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            escaped.append(char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
            continue;
        }
        if (!escaped.isEmpty()) {
            out += decodeEscapedBytes(escaped);
            escaped.clear();
        }
        // A '%' without two hexadecimal digits is not an escape and stays as it is.
        out += c == u'+' ? QChar(u' ') : c;
    }
    if (!escaped.isEmpty())
        out += decodeEscapedBytes(escaped);
    return out;
}

QString RandomString(int length, unsigned classes)
{
    static const QString alphabets[4] = {
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ"),
        QStringLiteral("abcdefghijklmnopqrstuvwxyz"),
        QStringLiteral("0123456789"),
        QStringLiteral("\u00B0!\"\u00A7$&/()=-+*?\u00DF}{][@.,;:_~"),
    };
    QString out;
    if (length <= 0 || (classes & (rcUpper | rcLower | rcDigits | rcSpecial)) == 0)
        return out;
    out.reserve(length);
    QRandomGenerator *random = QRandomGenerator::system();
    while (out.size() < length) {
        // A class is drawn from all four and drawn again when it is not wanted: with fewer
        // classes chosen each of them stays equally likely.
        const quint32 cls = random->bounded(4u);
        if ((classes & (1u << cls)) == 0)
            continue;
        const QString &alphabet = alphabets[cls];
        out += alphabet[random->bounded(quint32(alphabet.size()))];
    }
    return out;
}

QString DigitsOnly(const QString &text)
{
    QString out;
    for (const QChar c : text) {
        if ((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.')
            out += c;
    }
    return out;
}

QString EncodePassword(const QString &text, const QString &key)
{
    if (text.isEmpty() || key.isEmpty())
        return QString();
    QString out(text.size() * 5, Qt::Uninitialized); // five digits hold any 16-bit code
    QChar *dst = out.data();
    for (qsizetype i = 0; i < text.size(); ++i) {
        uint code = text[i].unicode() ^ key[i % key.size()].unicode();
        // At least three digits; a code of 1000 or more takes four or five, and such a text
        // does not decode back. Stored files depend on this exact form.
        char16_t digits[5];
        int n = 0;
        do {
            digits[n++] = char16_t(u'0' + code % 10);
            code /= 10;
        } while (code != 0);
        while (n < 3)
            digits[n++] = u'0';
        while (n > 0)
            *dst++ = QChar(digits[--n]);
    }
    out.truncate(dst - out.constData());
    return out;
}

QString DecodePassword(const QString &text, const QString &key)
{
    if (text.isEmpty() || text.size() % 3 != 0 || key.isEmpty())
        return QString();
    QString out(text.size() / 3, Qt::Uninitialized);
    QChar *dst = out.data();
    const QChar *src = text.constData();
    for (qsizetype g = 0; g < text.size() / 3; ++g) {
        uint code = 0;
        for (int k = 0; k < 3; ++k) {
            const char16_t c = src[g * 3 + k].unicode();
            if (c < u'0' || c > u'9')
                return QString(); // never a partly decoded secret
            code = code * 10 + (c - u'0');
        }
        // Three digits give at most 999, so the code always fits a 16-bit character.
        dst[g] = QChar(char16_t(code ^ key[g % key.size()].unicode()));
    }
    return out;
}

void Delay(quint16 milliseconds)
{
    if (!QCoreApplication::instance()) {
        QThread::msleep(milliseconds);
        return;
    }
    if (milliseconds == 0) {
        QCoreApplication::processEvents();
        return;
    }
    // A nested event loop sleeps in the event dispatcher until the timer or another event
    // arrives, so timers and sockets keep running and no core is burnt on polling.
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(milliseconds);
    loop.exec();
}
