// The check of an OpenVPN configuration file a caller hands the launcher: the file is read the
// way openvpn 2.6 reads a --config file (line by line, byte-order mark, quoting, backslash
// escapes, comments, "--" prefixes, inline blocks and the rule that ends them), and every
// directive must be on the launcher's allow-list with arguments of the allowed form. Pure: the
// files a configuration names are listed here and checked in the child (caller_paths.h).
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// One directive as openvpn sees it.
struct OpenVpnDirective {
    int line = 0;             // the line it starts on, counted from 1
    QList<QByteArray> words;  // the directive (without "--") and its arguments
    bool inlineBlock = false; // <tag> … </tag>: words are the tag and the block's text
    bool plainName = true;    // the directive was written without quotes or backslashes
    QList<bool> plainWords;   // the same for each word as written (an inline block: its tag)
};

// The directives of a configuration text in order; nullopt with the reason (naming the line)
// when openvpn would refuse the text or could read it in more than one way (a NUL byte, a line
// longer than openvpn reads at once, an open quote, an inline block without its end).
std::optional<QList<OpenVpnDirective>> ReadOpenVpnConfig(const QByteArray &content, QString *error);

// A file a directive names (relative paths are taken from openvpn's working directory).
struct ConfigFileReference {
    int line = 0;
    QByteArray directive;
    QByteArray path;
};

struct ConfigCheck {
    QString refusal; // empty: accepted
    QList<ConfigFileReference> files;
};

// Accepts a configuration whose every directive is allowed; the refusal names the line and the
// directive.
ConfigCheck CheckOpenVpnConfig(const QByteArray &content);

// Text for a message or log line: control characters and non-ASCII bytes as \xNN.
QString PrintableBytes(const QByteArray &bytes);
