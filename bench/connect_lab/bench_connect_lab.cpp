// How long the whole connect takes with the real client in a private lab: from the technician's
// "Connect VPN" on the portal page to vpn_state 4 on that page (tunnel up, client announced,
// session information fetched, routes to the device network added), against the fixed waits the
// sequence makes by design (the connect timer, the pauses of the management dialogue, the
// information timer). Everything else is the rest: port test, launcher, OpenVPN start, TLS and
// authentication, the announcement, the exchange's requests and routes, and the status tick
// that carries each state to the page. The page acts at once: its "Update" is pressed the
// moment vpn_state 3 arrives, so no human pause is counted. Marks are taken in the page with its
// own clock; the figures are the median round.
#include "connection_lab.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The fixed waits between the connect request and vpn_state 4 on this path (no proxy, no
// announce retry): each is a timer interval or a pause the client makes regardless of the network.
// The first five lie before vpn_state 3 (the tunnel), the last between Update and vpn_state 4.
struct FixedWait {
    const char *what;
    int ms;
    bool tunnel;
};
constexpr FixedWait FixedWaits[] = {
    {"connect timer (TimerConnect2VPN_V2)", 1000, true},
    {"management: pause after \"state on\"", 1000, true},
    {"management: pause after \"state\"", 1000, true},
    {"management: pause before the user name", 1000, true},
    {"management: pause before the password", 500, true},
    {"information timer after Update (TimerGetSetOrvaneInfo)", 2000, false},
};

const QString User = QStringLiteral("tech@acme");
const QString Password = QStringLiteral("Lab-Pass-1");
const QString Device = QStringLiteral("press1");

char g_labctl[4096];

// Ctrl-C during a run must not leave the lab's namespaces behind.
void downOnSignal(int)
{
    const pid_t child = fork();
    if (child == 0) {
        char *const argv[] = {g_labctl, const_cast<char *>("down"), nullptr};
        execv(g_labctl, argv);
        _exit(127);
    }
    if (child > 0)
        waitpid(child, nullptr, 0);
    _exit(130);
}

class LabRun
{
public:
    bool setUp(QString *why);
    void tearDown() { m_lab.down(); }
    // One connect: true with the page's marks in *marks and the client log lines of the round.
    bool connectOnce(QJsonObject *marks, QString *why);
    bool disconnect(QString *why);
    QString logSince(qsizetype from) const { return log().mid(from); }
    qsizetype logSize() const { return log().size(); }
    bool pingMachine() const { return m_lab.machineAnswers(); }

private:
    QString log() const { return m_lab.home().log(); }
    bool logIn(QString *why);

    // Services and client write to files: this program's output is its figures.
    ConnectionLab m_lab{QStringLiteral("bl"), ConnectionLab::Output::Files};
    PageDriver m_page = m_lab.page();
};

bool LabRun::setUp(QString *why)
{
    qstrncpy(g_labctl, LabCtl().toLocal8Bit().constData(), sizeof g_labctl);
    std::signal(SIGINT, downOnSignal);
    std::signal(SIGTERM, downOnSignal);
    QString output;
    if (!m_lab.up(&output)) {
        *why = QStringLiteral("lab up failed: ") + output.right(2000);
        return false;
    }
    // The settings hold the lab account; "c" has the client submit the login form itself.
    if (!m_lab.newHome({.generation = QStringLiteral("2"), .password = Password, .polling = false})) {
        *why = QStringLiteral("client home or services could not be prepared");
        return false;
    }
    QProcess *client = m_lab.startClient({"c"});
    if (!client->waitForStarted(5000)) {
        *why = QStringLiteral("the client did not start");
        return false;
    }
    QString error;
    if (m_page
            .wait("document.getElementById('vpn-connect') && velmoraEnvironment.vpn_state === '0'", 90,
                  &error)
            .isEmpty()) {
        *why = QStringLiteral("the client did not log in by itself: ") + error + "\n" + log().right(3000) +
               m_lab.clientOutput().right(3000);
        return false;
    }
    return true;
}

bool LabRun::logIn(QString *why)
{
    QString error;
    const QByteArray submitted =
        m_page.wait("(function () { var f = document.forms.login; if (!f || !f.passwd || "
                    "document.readyState !== 'complete') "
                    "return false; f.username.value = '" +
                        User + "'; f.passwd.value = '" + Password +
                        "'; f.querySelector('[type=submit]').click(); return true; })()",
                    60, &error);
    if (submitted.isEmpty() ||
        m_page
            .wait("document.getElementById('vpn-connect') && velmoraEnvironment.vpn_state === '0'", 60,
                  &error)
            .isEmpty()) {
        *why = QStringLiteral("login through the page failed: ") + error;
        return false;
    }
    return true;
}

bool LabRun::connectOnce(QJsonObject *marks, QString *why)
{
    QByteArray output;
    if (!RunLabCtl({"portal", "attach", User, Device}, &output)) {
        *why = QStringLiteral("portal attach failed: ") + QString::fromLocal8Bit(output);
        return false;
    }
    QString error;
    const QByteArray started = m_page.eval(R"JS((function () {
        window.benchMarks = [];
        window.benchUpdate = 0;
        var shown = SetEnvironment;
        SetEnvironment = function (name, value) {
            if (name === 'vpn_state') {
                benchMarks.push([String(value), Date.now()]);
                if (String(value) === '3' && !benchUpdate) {
                    benchUpdate = Date.now();
                    document.getElementById('vpn-update').click();
                }
            }
            return shown(name, value);
        };
        window.benchStart = Date.now();
        document.getElementById('vpn-connect').click();
        return benchStart;
    })())JS",
                                           10, &error);
    if (started.isEmpty()) {
        *why = QStringLiteral("Connect VPN could not be pressed: ") + error;
        return false;
    }
    const QByteArray result = m_page.wait(R"JS((function () {
        var m = window.benchMarks || [];
        var failed = m.some(function (x) { return x[0] === '254' || x[0] === '255'; });
        var done = m.some(function (x) { return x[0] === '4'; });
        return (done || failed) ? {start: benchStart, update: benchUpdate, marks: m, failed: failed} : false;
    })())JS",
                                          120, &error);
    const QJsonObject object = QJsonDocument::fromJson(result).object();
    if (object.isEmpty() || object.value("failed").toBool()) {
        *why = QStringLiteral("no vpn_state 4: ") + (object.isEmpty() ? error : QString::fromUtf8(result));
        return false;
    }
    if (!m_lab.routes().contains("192.168.100.0/24 via 10.0.1.1")) {
        *why = QStringLiteral("vpn_state 4 without the route to the device network");
        return false;
    }
    *marks = object;
    return true;
}

bool LabRun::disconnect(QString *why)
{
    const qsizetype before = logSize();
    QString error;
    if (m_page.eval("document.querySelector('#logout [type=submit]').click(); true", 10, &error).isEmpty()) {
        *why = QStringLiteral("Log out could not be pressed: ") + error;
        return false;
    }
    // The disconnect runs after the logout page has loaded and ends by loading the start page.
    const bool down = ConnectionLab::waitFor(
        [&] {
            const QString since = logSince(before);
            const qsizetype at = since.indexOf("DISCONNECT V2: [LoadStartpage]");
            return at >= 0 && since.indexOf("BROWSER: [LoadEnd], Status = 200", at) >= 0 &&
                   !m_lab.routes().contains("192.168.100.0/24") && !m_lab.tunnelUp();
        },
        60000);
    if (!down) {
        *why = QStringLiteral("the disconnect did not end the tunnel and its routes:\n") + logSince(before);
        return false;
    }
    return logIn(why);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (::geteuid() != 0) {
        std::printf("bench_connect_lab: needs root (network namespaces)\n");
        return 1;
    }
    if (qEnvironmentVariableIsEmpty("VELMORA_SOURCE_DIR"))
        qputenv("VELMORA_SOURCE_DIR", VELMORA_SOURCE_DIR_DEFAULT);
    if (qEnvironmentVariableIsEmpty("VELMORA_BIN_DIR"))
        qputenv("VELMORA_BIN_DIR", VELMORA_BIN_DIR_DEFAULT);
    const int rounds = argc > 1 ? qBound(1, atoi(argv[1]), 10) : 5;
    const bool milestones = qEnvironmentVariableIsSet("BENCH_CONNECT_LAB_MILESTONES");

    int fixed = 0, fixedTunnel = 0;
    for (const FixedWait &w : FixedWaits) {
        fixed += w.ms;
        fixedTunnel += w.tunnel ? w.ms : 0;
    }

    LabRun lab;
    QString why;
    if (!lab.setUp(&why)) {
        std::printf("bench_connect_lab: %s\n", qPrintable(why));
        return 1;
    }
    std::vector<qint64> totals, tunnels, exchanges;
    for (int i = 0; i < rounds; ++i) {
        const qsizetype logStart = lab.logSize();
        QJsonObject marks;
        if (!lab.connectOnce(&marks, &why)) {
            std::printf("bench_connect_lab: round %d: %s\n%s\n", i + 1, qPrintable(why),
                        qPrintable(lab.logSince(logStart).right(4000)));
            return 1;
        }
        if (i == 0 && !lab.pingMachine()) {
            std::printf("bench_connect_lab: vpn_state 4 but the machine host does not answer\n");
            return 1;
        }
        const qint64 start = qint64(marks.value("start").toDouble());
        const qint64 update = qint64(marks.value("update").toDouble()) - start;
        qint64 total = -1;
        QStringList states;
        for (const QJsonValue &m : marks.value("marks").toArray()) {
            const QJsonArray mark = m.toArray();
            const qint64 at = qint64(mark.at(1).toDouble()) - start;
            states << QStringLiteral("%1@%2").arg(mark.at(0).toString()).arg(at);
            if (mark.at(0).toString() == "4" && total < 0)
                total = at;
        }
        totals.push_back(total);
        tunnels.push_back(update);
        exchanges.push_back(total - update);
        std::printf("round %d: total %lld ms, fixed waits %d ms, rest %lld ms (states: %s; Update at %lld)\n",
                    i + 1, total, fixed, total - fixed, qPrintable(states.join(' ')), update);
        if (milestones)
            for (const QString &line : lab.logSince(logStart).split('\n'))
                if (line.contains("CONNECT V2:") || line.contains("CommunicateOrvane") ||
                    line.contains("ORVANE_"))
                    std::printf("    %s\n", qPrintable(line.trimmed()));
        if (!lab.disconnect(&why)) {
            std::printf("bench_connect_lab: round %d: %s\n", i + 1, qPrintable(why));
            return 1;
        }
        std::fflush(stdout);
    }
    lab.tearDown();

    for (auto *v : {&totals, &tunnels, &exchanges})
        std::sort(v->begin(), v->end());
    const qint64 median = totals[totals.size() / 2];
    const qint64 tunnel = tunnels[tunnels.size() / 2];
    const qint64 exchange = exchanges[exchanges.size() / 2];
    const qint64 rest = median - fixed;
    std::printf("fixed waits on the path:\n");
    for (const FixedWait &w : FixedWaits)
        std::printf("  %5d ms  %s\n", w.ms, w.what);
    std::printf(
        "whole connect, \"Connect VPN\" to vpn_state 4 (median of %d, min %lld, max %lld): total %lld ms = "
        "fixed waits %d ms + rest %lld ms; ratio rest/total %.3f, rest/fixed %.3f\n",
        rounds, totals.front(), totals.back(), median, fixed, rest, double(rest) / double(median),
        double(rest) / double(fixed));
    std::printf("  to vpn_state 3 (tunnel up): median %lld ms = fixed %d ms + rest %lld ms\n"
                "  Update to vpn_state 4 (exchange, routes): median %lld ms = fixed %d ms + rest %lld ms "
                "(the status tick carries the state each 1000 ms)\n",
                tunnel, fixedTunnel, tunnel - fixedTunnel, exchange, fixed - fixedTunnel,
                exchange - (fixed - fixedTunnel));
    return 0;
}
