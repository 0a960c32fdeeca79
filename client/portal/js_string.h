// Values put into scripts that run in the portal page travel as JavaScript string literals, so
// that a quote, a backslash or a line break in a user name or password cannot end the string
// early and run as code in the page.
#pragma once

#include <QString>

// text -> "…" with backslash, both quotes, control characters, U+2028/U+2029 and "</" escaped.
QString JsStringLiteral(const QString &text);
