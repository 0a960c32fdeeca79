// Implementation of log_text.h.
#include "service/log_text.h"

QString LogEscaped(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'\\') {
            out += QLatin1String("\\\\");
        } else if (u < 0x20 || (u >= 0x7f && u <= 0x9f)) {
            // Padded to two hex digits, so a line feed becomes \x0a and the escape has a fixed
            // length.
            out += QStringLiteral("\\x%1").arg(uint(u), 2, 16, QLatin1Char('0'));
        } else if (u == 0x2028 || u == 0x2029) {
            out += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
        } else {
            // Surrogate halves match no case above, so characters beyond 16 bits pass through
            // whole.
            out += c;
        }
    }
    return out;
}
