/*
 * Builds a double-quoted JavaScript literal one UTF-16 unit at a time, escaping what could end the
 * string or the script around it. The result already carries its quotes, so callers join it to
 * script text as it is.
 */
#include "client/portal/js_string.h"

QString JsStringLiteral(const QString &text)
{
    QString out;
    // Two more for the quotes; escapes can still make the string grow.
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        switch (u) {
        case u'\\':
            out += QLatin1String("\\\\");
            break;
        case u'"':
            out += QLatin1String("\\\"");
            break;
        case u'\'':
            out += QLatin1String("\\'");
            break;
        case u'\n':
            out += QLatin1String("\\n");
            break;
        case u'\r':
            out += QLatin1String("\\r");
            break;
        case u'\t':
            out += QLatin1String("\\t");
            break;
        // "</script" inside an inline script would end the script element; "<\/" reads the same.
        case u'/':
            // The check looks at the output so far: in "</b" the "<" is already there, giving
            // "<\/b", while "a/b" stays unchanged.
            out += (!out.isEmpty() && out.back() == QLatin1Char('<')) ? QLatin1String("\\/")
                                                                      : QLatin1String("/");
            break;
        default:
            // Line terminators of JavaScript and every other control character as \uXXXX.
            if (u < 0x20 || u == 0x7f || u == 0x2028 || u == 0x2029)
                out += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}
