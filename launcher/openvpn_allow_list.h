// The directives a caller's OpenVPN configuration may hold and the form of their arguments: what
// shapes the tunnel, its routes, its buffers and its connection list, and options meant for other
// platforms — never what runs a program, loads code, reads a file outside the configuration
// directory, writes a file, changes identity, detaches or opens another management interface.
#pragma once

#include <QByteArray>
#include <QList>

#include <functional>

using ArgumentCheck = std::function<bool(const QList<QByteArray> &)>;

// How a directive may be written: its number of arguments, whether it may (or must) be an inline
// block, whether its first argument (when not inline) is a file, and what its arguments may be.
struct DirectiveRule {
    int minArguments = 0;
    int maxArguments = 0;
    bool mayBeInline = false;
    bool namesFile = false;
    ArgumentCheck check;
    bool inlineOnly = false;
};

// The rule of a directive (its name as openvpn compares it), or nullptr when it is not allowed.
const DirectiveRule *AllowedDirective(const QByteArray &name);

// Whether a directive name is written as openvpn's own names are: ASCII letters, digits, "-", "_".
bool IsPlainDirectiveName(const QByteArray &name);
