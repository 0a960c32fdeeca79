// StartRouteCMD: a validated route line run as `ip route add|del NET/PREFIX via GW`, without a
// shell and with a time limit, its output captured as the reply text.
#pragma once

#include "service/command_dispatch.h"

#include <QString>
#include <QStringList>

#include <functional>

struct tRouteProgram {
    QString path;          // empty: FindIpProgram()
    int timeoutMs = 10000; // a program still running then is killed and the command fails
};

// The first of /usr/sbin/ip, /sbin/ip, /bin/ip that is executable; empty when none is.
QString FindIpProgram();

struct tRouteProgramRun {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;
    QString output; // stdout and stderr as they came, LF line ends turned into CR LF
    QString error;  // why it did not start
};

// Runs `program` with `arguments` as its argument vector (no shell), standard input from
// /dev/null, standard output and error into one capture, for at most `timeoutMs`.
tRouteProgramRun RunRouteProgram(const QString &program, const QStringList &arguments, int timeoutMs);

// Validates `line`, logs every step through `log`, and runs the route program for a valid line.
// ok means the program ran to its end: its exit code is not looked at, so its own error text
// (a route that does not exist, an address it rejects) reaches the client inside "OK, ".
tRouteResult StartRouteCMD(const QString &line, const std::function<void(const QString &)> &log,
                           const tRouteProgram &program = {});
