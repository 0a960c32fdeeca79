// Implementation of log_text.h.
#include "common/log_text.h"

namespace {

QString escaped(const QString &text, bool doubleBackslash)
{
    QString out;
    out.reserve(text.size());
    // The loop sees UTF-16 units, so a character outside the BMP passes through as its two
    // surrogates, neither of which counts as a control character.
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Without this a received text that spells out \x0a would look the same in the log as a
        // real line feed; doubled, it reads \\x0a.
        if (doubleBackslash && u == u'\\')
            out += QLatin1String("\\\\");
        else if (!IsControlCharacter(c))
            out += c;
        else if (u <= 0xff)
            out += QStringLiteral("\\x%1").arg(uint(u), 2, 16, QLatin1Char('0'));
        else
            out += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
    }
    return out;
}

} // namespace

bool IsControlCharacter(QChar c)
{
    const char16_t u = c.unicode();
    return u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029;
}

QString EscapeControlCharacters(const QString &text)
{
    return escaped(text, false);
}

QString LogEscaped(const QString &text)
{
    return escaped(text, true);
}
