// The head of an HTTP/1.1 response and its body's framing, parsed line by line without a socket:
// the installer's download reads its status line, header lines and chunk-size lines through these.
#pragma once

#include <QByteArray>
#include <QString>

// The longest status, header, chunk-size or trailer line, and the most header lines, accepted.
constexpr qsizetype HttpMaxLineLength = 16 * 1024;
constexpr int HttpMaxHeaderLines = 200;

struct HttpResponseHead {
    int status = 0;
    QString reason;
    QByteArray location;       // empty when the answer names none
    qint64 contentLength = -1; // -1 when the answer gives none
    bool chunked = false;      // Transfer-Encoding: chunked (any Content-Length is ignored then)
    bool hasTransferEncoding = false;
    // Whether the server keeps the connection for another request: HTTP/1.1 unless it says
    // "Connection: close", HTTP/1.0 only with "Connection: keep-alive".
    bool keepAlive = false;
    int headerLines = 0;
};

// "HTTP/1.x DDD reason" (the reason may be empty). False for anything else.
bool ParseHttpStatusLine(const QByteArray &line, HttpResponseHead &head, QString *why);
// One header line (without its line end) into the head. False for a malformed line, a
// Content-Length that is not a number or that contradicts an earlier one, and a transfer coding
// other than chunked alone.
bool ParseHttpHeaderLine(const QByteArray &line, HttpResponseHead &head, QString *why);
// "1a2b[;extensions]": the size of the next chunk, or -1 when the line is not one.
qint64 ParseHttpChunkSize(const QByteArray &line);
// A line read from the socket without its CR LF (or a lone LF); false when it has no line end.
bool StripHttpLineEnd(QByteArray &line);
