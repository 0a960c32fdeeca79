// Recognises HTTP on the command interface. A browser or an HTTP tool pointed at 127.0.0.1:7800
// sends CR LF lines that the service would otherwise take as commands (the body of a POST, line
// by line); a connection that shows any sign of HTTP is closed before a line of it runs.
#pragma once

#include <QByteArray>
#include <QList>

// A request line ("<method> <target> HTTP/<n>[.<n>]", e.g. "POST / HTTP/1.1", "PRI * HTTP/2.0")
// or a header line that every browser and HTTP library sends ("Host:", "User-Agent:", "Origin:",
// "Content-Length:", …, names case-insensitive). No command of the service has either form.
bool LooksLikeHttp(const QByteArray &line);

// The first line of `lines` that looks like HTTP, or -1.
qsizetype FirstHttpLine(const QList<QByteArray> &lines);
