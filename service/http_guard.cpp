// Implementation of http_guard.h.
#include "service/http_guard.h"

#include <QByteArrayView>

namespace {

// The token characters of an HTTP method.
bool isTokenChar(char c)
{
    // Both the method check and the header name scan rest on this set. Blank, tab and colon are
    // not in it, so a scan over token characters stops at each of them.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// "HTTP/" digits [ "." digits ], case-insensitive, trailing blanks allowed.
bool isHttpVersion(QByteArrayView word)
{
    // Six bytes are "HTTP/" and one digit. The size is tested first, so the five bytes to compare
    // exist.
    if (word.size() < 6 || qstrnicmp(word.data(), "HTTP/", 5) != 0)
        return false;
    qsizetype i = 5;
    const qsizetype start = i;
    while (i < word.size() && isDigit(word[i]))
        ++i;
    if (i == start)
        return false;
    if (i < word.size() && word[i] == '.') {
        // Steps over the dot and remembers where the minor digits begin, so that "HTTP/1." is
        // refused for having none.
        const qsizetype minor = ++i;
        while (i < word.size() && isDigit(word[i]))
            ++i;
        if (i == minor)
            return false;
    }
    // Anything left over fails: "HTTP/1.1x" stops at 8 of 9 bytes.
    return i == word.size();
}

bool isRequestLine(const QByteArray &raw)
{
    QByteArrayView line(raw);
    // Trailing blanks must go first: lastIndexOf would otherwise find one of them instead of the
    // blank before the version, and isHttpVersion accepts none.
    while (!line.isEmpty() && (line.back() == ' ' || line.back() == '\t'))
        line.chop(1);
    // method SP target SP version: the method is a token, the target has no blank.
    const qsizetype firstBlank = line.indexOf(' ');
    // Covers a line without a blank (-1) as well as one that begins with a blank (0), which has no
    // method.
    if (firstBlank <= 0)
        return false;
    for (qsizetype i = 0; i < firstBlank; ++i)
        if (!isTokenChar(line[i]))
            return false;
    const qsizetype lastBlank = line.lastIndexOf(' ');
    // In "POST / HTTP/1.1" the blanks are at 4 and 6, and the search from 5 finds 6, so there is
    // none between. A further blank would be found before the last one.
    if (lastBlank == firstBlank || line.indexOf(' ', firstBlank + 1) != lastBlank)
        return false; // not three words
    return isHttpVersion(line.sliced(lastBlank + 1));
}

bool isHeaderLine(const QByteArray &line)
{
    static const char *const names[] = {"host",
                                        "user-agent",
                                        "origin",
                                        "referer",
                                        "content-length",
                                        "content-type",
                                        "transfer-encoding",
                                        "accept",
                                        "connection",
                                        "cookie",
                                        "upgrade",
                                        "sec-fetch-",
                                        "sec-ch-",
                                        "access-control-request-",
                                        "cache-control"};
    for (const char *name : names) {
        const qsizetype n = qsizetype(qstrlen(name));
        // The line must be longer than the name because a colon still has to follow it.
        if (line.size() <= n || qstrnicmp(line.constData(), name, size_t(n)) != 0)
            continue;
        // A prefix name ("sec-fetch-") takes any rest of the name before the colon.
        qsizetype i = n;
        // For "Sec-Fetch-Mode: x" the scan starts at 10, behind the prefix, and stops at the colon
        // at 14.
        if (name[n - 1] == '-')
            while (i < line.size() && isTokenChar(line[i]))
                ++i;
        else if (qstrcmp(name, "accept") == 0)
            while (i < line.size() && (isTokenChar(line[i]))) // Accept-Language, Accept-Encoding, …
                ++i;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        // The colon decides: "host localhost" gets past the blank to 'l' and does not match, while
        // "Host : x" does. Without a colon the next name is tried.
        if (i < line.size() && line[i] == ':')
            return true;
    }
    return false;
}

} // namespace

bool LooksLikeHttp(const QByteArray &line)
{
    return isRequestLine(line) || isHeaderLine(line);
}

qsizetype FirstHttpLine(const QList<QByteArray> &lines)
{
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (LooksLikeHttp(lines.at(i)))
            return i;
    return -1;
}
