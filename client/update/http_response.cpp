/*
 * Reads an HTTP/1.x response head line by line into an HttpResponseHead, and chunk-size lines into
 * numbers. The caller strips each line end first, then passes the status line, which resets the
 * head, and then the header lines, which add to it. All state between calls lies in that head. The
 * head parsers stop at the first thing they refuse, returning false with the reason in why; a head
 * refused in a header line may already be partly changed.
 */
#include "client/update/http_response.h"

#include <QByteArrayList>

#include <algorithm>

namespace {
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}
// RFC 9110 token characters: a header name is one of these runs.
bool isTokenChar(char c)
{
    if (isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}
// Returns false in every case, so that a parser can refuse in a single return statement; why may
// be null.
bool failWith(QString *why, const QString &text)
{
    if (why)
        *why = text;
    return false;
}
} // namespace

bool StripHttpLineEnd(QByteArray &line)
{
    // A line without LF comes back unchanged, even when it ends in CR. One CR at most goes with
    // the LF.
    if (!line.endsWith('\n'))
        return false;
    line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    return true;
}

bool ParseHttpStatusLine(const QByteArray &line, HttpResponseHead &head, QString *why)
{
    // HTTP/1.x SP DDD [SP reason]
    const bool shape = line.size() >= 12 && line.startsWith("HTTP/1.") && isDigit(line[7]) &&
                       line[8] == ' ' && isDigit(line[9]) && isDigit(line[10]) && isDigit(line[11]) &&
                       (line.size() == 12 || line[12] == ' ');
    // The quoted line is cut to 80 bytes and escaped, since the text comes from the server and may
    // end up in a rich-text box.
    if (!shape)
        return failWith(why, QStringLiteral("malformed status line '%1'")
                                 .arg(QString::fromLatin1(line.left(80)).toHtmlEscaped()));
    const int status = line.mid(9, 3).toInt();
    if (status < 100 || status > 599)
        return failWith(why, QStringLiteral("status %1 out of range").arg(status));
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // control characters.
    for (char c : line.mid(13))
        if ((uchar(c) < 0x20 && c != '\t') || c == 0x7f)
            return failWith(why, QStringLiteral("control character in the status line"));
    // Assigned only after the checks, so a refused line leaves the head as it was. The reset also
    // drops lengths and the line count of an earlier response.
    head = HttpResponseHead{};
    head.status = status;
    head.reason = QString::fromLatin1(line.mid(13));
    head.keepAlive = line[7] != '0';
    return true;
}

bool ParseHttpHeaderLine(const QByteArray &line, HttpResponseHead &head, QString *why)
{
    // Counted before parsing, so malformed lines use up the limit too.
    if (++head.headerLines > HttpMaxHeaderLines)
        return failWith(why, QStringLiteral("more than %1 header lines").arg(HttpMaxHeaderLines));
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return failWith(why, QStringLiteral("malformed header line"));
    const QByteArray name = line.left(colon).toLower();
    for (char c : name)
        if (!isTokenChar(c)) // also a folded line and a space before the colon
            return failWith(why, QStringLiteral("malformed header name"));
    const QByteArray value = line.mid(colon + 1).trimmed();
    for (char c : value)
        if ((uchar(c) < 0x20 && c != '\t') || c == 0x7f)
            return failWith(why,
                            QStringLiteral("control character in header %1").arg(QString::fromLatin1(name)));
    if (name == "connection") {
        for (const QByteArray &part : value.split(',')) {
            const QByteArray option = part.trimmed().toLower();
            // On a head without a status line, status is 0 and keep-alive changes nothing.
            if (option == "close")
                head.keepAlive = false;
            else if (option == "keep-alive" && head.status != 0)
                head.keepAlive = true;
        }
    }
    if (name == "content-length") {
        // A list of equal values counts as one; different ones are refused.
        for (const QByteArray &part : value.split(',')) {
            const QByteArray number = part.trimmed();
            // Eighteen digits always fit a qint64, so the conversion cannot overflow. A sign or an
            // empty list part, as in "5,,5", is refused.
            if (number.isEmpty() || number.size() > 18 || !std::all_of(number.begin(), number.end(), isDigit))
                return failWith(why, QStringLiteral("malformed Content-Length"));
            const qint64 length = number.toLongLong();
            // Also compares with an earlier header line: "5, 5" gives 5, while "5, 6" fails at the
            // second part.
            if (head.contentLength >= 0 && head.contentLength != length)
                return failWith(why, QStringLiteral("conflicting Content-Length"));
            head.contentLength = length;
        }
    } else if (name == "transfer-encoding") {
        head.hasTransferEncoding = true;
        // A second Transfer-Encoding line is refused even if it says chunked again, as is a list
        // such as "gzip, chunked".
        if (value.trimmed().toLower() != "chunked" || head.chunked)
            return failWith(why, QStringLiteral("unsupported Transfer-Encoding '%1'")
                                     .arg(QString::fromLatin1(value.left(40))));
        head.chunked = true;
    } else if (name == "location") {
        head.location = value;
    }
    return true;
}

qint64 ParseHttpChunkSize(const QByteArray &line)
{
    qsizetype end = line.indexOf(';');
    QByteArray digits = (end < 0 ? line : line.left(end)).trimmed();
    // Fifteen hex digits are 60 bits, so size stays below the qint64 limit.
    if (digits.isEmpty() || digits.size() > 15)
        return -1;
    qint64 size = 0;
    for (char c : digits) {
        int v;
        if (isDigit(c))
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return -1;
        // For "1A;x=1" the digits are "1A": 1, then 1 * 16 + 10 = 26.
        size = size * 16 + v;
    }
    return size;
}
