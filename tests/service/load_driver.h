// Many concurrent clients of a running orvaneserv, driven from one thread with epoll: each
// connection sends its commands one at a time, as the client does, and checks every reply byte
// for byte (the time and who replies by their form). Besides the ordinary connections there are
// slow senders (a byte a second of one line, for as long as the others run) and connections that
// send a line over the 2048-byte limit. Used by the load test and the load benchmark.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>
#include <vector>

struct tLoadOptions {
    quint16 port = 7800;
    QString ns;                 // the sockets are made in this network namespace (empty: this one)
    int connections = 1000;     // ordinary connections
    int commands = 100;         // commands of each ordinary connection, its final "exit" included
    uid_t otherUid = 65534;     // odd connections belong to this uid (may not change the system)
    bool routes = true;         // every fourth connection adds and deletes a route of its own
    bool versionOnly = false;   // every command but the final "exit" is "version"
    int slowSenders = 4;        // connections sending one line at a byte a second
    int overlongSenders = 4;    // connections sending a line of 2049 bytes
    qint64 timeLimitMs = 80000; // everything ends by then
    QByteArray helpReply;       // the replies the service gives without load, compared under load
    QByteArray systemReply;
};

struct tLoadResult {
    qint64 elapsedMs = 0; // from the first connect to the last ordinary connection's end
    qint64 commandsAnswered = 0;
    int finished = 0;             // ordinary connections that got every reply right
    int slowFinished = 0;         // slow senders whose line came back right after the others ended
    int overlongClosed = 0;       // overlong senders closed after their earlier reply, without one
    qint64 slowBytesSent = 0;     // bytes the slow senders had sent while the others ran
    std::vector<qint64> finishMs; // per finished ordinary connection, from the start
    qint64 longestWaitMs = 0;     // the longest any ordinary connection waited for one reply
    QStringList errors;           // the first failures, one line each
    int errorCount = 0;

    qint64 percentileMs(double p) const; // of finishMs
};

// The net every fourth connection `i` adds ("10.a.b.0" mask 255.255.255.0 via 10.0.1.2).
QByteArray LoadRouteNet(int i);
QByteArray LoadExpectedBanner();

tLoadResult RunLoad(const tLoadOptions &options);

// VmRSS and VmHWM of a process in KiB (from /proc/<pid>/status); -1 when unreadable.
struct tMemory {
    qint64 rssKiB = -1;
    qint64 hwmKiB = -1;
};
tMemory ProcessMemory(qint64 pid);

// Raises this process's soft limit of open files towards `wanted` (at most the hard limit, unless
// root may raise that too); the limit now in force. Children started afterwards inherit it.
qint64 RaiseOpenFileLimit(qint64 wanted);
