// The launcher's check of a client's OpenVPN command line: split it as the client quotes it and
// accept exactly the options the client builds, each with values of the form it writes them.
// Pure: paths are only taken apart here, the file checks are in caller_paths.h.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Splits at blanks and tabs; double quotes group (the quotes are dropped, "" is an empty
// argument); inside quotes a backslash escapes a backslash or a double quote, any other
// backslash is kept. nullopt for an unterminated quote or a control character.
std::optional<QStringList> SplitClientCommandLine(const QString &commandLine);

// The longest --management socket path: sun_path less its terminating NUL.
constexpr int MaxManagementSocketPathBytes = 107;

struct CheckedCommandLine {
    QString configPath;    // as written, relative to the working directory or absolute
    QString logAppendPath; // empty when absent
    bool managementStdin = false;
    QString managementSocket; // the --management socket path, empty when absent
    // The arguments for openvpn after its --config (which the starter supplies), in order.
    QStringList otherArguments;
};

struct CommandLineCheck {
    std::optional<CheckedCommandLine> result;
    QString refusal; // why not, when result is empty
};

// Allowed: --config FILE (required), --remote HOST, --port N, --rport N, --proto udp|tcp-client,
// --http-proxy HOST PORT auto, --log-append FILE, --tls-cipher LIST,
// --management PATH unix stdin; each at most once. Everything else is refused.
CommandLineCheck CheckClientCommandLine(const QString &commandLine);
