// How long the whole connect takes with the real client in a private lab, against a bare
// baseline measured in the same run. The client: from the technician's "Connect VPN" on the
// portal page to vpn_state 4 on that page (tunnel up, client announced, session information
// fetched, routes to the device network added), and to vpn_state 3 (the tunnel). The baseline
// (bare_connect.py in the lab's PC namespace): openvpn with the same profile, port and account to
// "Initialization Sequence Completed", one portal request through the tunnel and the three
// `ip route add` of the device's networks. The page acts at once: its "Update" is pressed the
// moment vpn_state 3 arrives, so no human pause is counted. Client marks are taken in the page
// with its own clock; the figures are the median round. With BENCH_CONNECT_LAB_MILESTONES set,
// each round lists the client's steps (its connect trace) in milliseconds from the click.
#include "common/text_helpers.h"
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
    // The bare baseline once: its figures (openvpn_ms, request_ms, routes_ms, total_ms).
    bool bareConnect(const QString &port, QJsonObject *figures, QString *why);
    // The client's trace lines ("TRACE <ms> <step>") written so far.
    QStringList traceLines() const;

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
    // The client writes its connect steps with their times to its output (logs/velmora.out).
    m_lab.home().setStartEnvironment(QStringLiteral("VELMORA_CONNECT_TRACE"), QStringLiteral("1"));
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

QStringList LabRun::traceLines() const
{
    QStringList lines;
    for (const QString &line : m_lab.clientOutput().split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("TRACE ")))
            lines << line.mid(6).trimmed();
    return lines;
}

bool LabRun::bareConnect(const QString &port, QJsonObject *figures, QString *why)
{
    QProcess bare;
    const QString script = qEnvironmentVariable("VELMORA_SOURCE_DIR") + "/bench/connect_lab/bare_connect.py";
    const QStringList command =
        m_lab.inPc() +
        QStringList{"python3", script, m_lab.run() + "/client/velmora-lab.ovpn", port, User, Password};
    bare.start(command.first(), command.mid(1));
    if (!bare.waitForFinished(90000)) {
        bare.kill();
        bare.waitForFinished(5000);
        *why = QStringLiteral("the bare connect did not end");
        return false;
    }
    const QByteArray out = bare.readAllStandardOutput();
    *figures = QJsonDocument::fromJson(out.trimmed().split('\n').last()).object();
    if (bare.exitCode() != 0 || !figures->contains("total_ms")) {
        *why = QStringLiteral("bare connect: ") + QString::fromUtf8(out + bare.readAllStandardError());
        return false;
    }
    // Its tunnel is gone before the client's round starts.
    if (!ConnectionLab::waitFor([&] { return !m_lab.tunnelUp(); }, 15000)) {
        *why = QStringLiteral("the bare connect's tunnel stayed up");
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

    LabRun lab;
    QString why;
    if (!lab.setUp(&why)) {
        std::printf("bench_connect_lab: %s\n", qPrintable(why));
        return 1;
    }
    // The port the client's port test finds first (autodetect off: the settings' index 0).
    const QString port = PortTable().value(0, QStringLiteral("1194"));
    std::vector<double> totals, tunnels, bareTotals, bareTunnels, totalRatios, tunnelRatios;
    for (int i = 0; i < rounds; ++i) {
        QJsonObject bare;
        if (!lab.bareConnect(port, &bare, &why)) {
            std::printf("bench_connect_lab: round %d: %s\n", i + 1, qPrintable(why));
            return 1;
        }
        const qsizetype logStart = lab.logSize();
        const qsizetype traceStart = lab.traceLines().size();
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
        const double bareTotal = bare.value("total_ms").toDouble();
        const double bareTunnel = bare.value("openvpn_ms").toDouble();
        totals.push_back(double(total));
        tunnels.push_back(double(update));
        bareTotals.push_back(bareTotal);
        bareTunnels.push_back(bareTunnel);
        totalRatios.push_back(double(total) / bareTotal);
        tunnelRatios.push_back(double(update) / bareTunnel);
        std::printf(
            "round %d: client %lld ms to vpn_state 4, %lld ms to vpn_state 3 (states: %s); bare %.0f ms "
            "(openvpn %.0f, request %.0f, routes %.0f); ratios %.2f, tunnel %.2f\n",
            i + 1, total, update, qPrintable(states.join(' ')), bareTotal, bareTunnel,
            bare.value("request_ms").toDouble(), bare.value("routes_ms").toDouble(), totalRatios.back(),
            tunnelRatios.back());
        if (milestones) {
            for (const QString &line : lab.traceLines().mid(traceStart)) {
                const qint64 at = line.section(QLatin1Char(' '), 0, 0).toLongLong() - start;
                std::printf("    %6lld ms  %s\n", at,
                            qPrintable(line.section(QLatin1Char(' '), 1).left(110)));
            }
        }
        if (!lab.disconnect(&why)) {
            std::printf("bench_connect_lab: round %d: %s\n", i + 1, qPrintable(why));
            return 1;
        }
        std::fflush(stdout);
    }
    lab.tearDown();

    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("whole connect, \"Connect VPN\" to vpn_state 4 (median of %d): client %.0f ms, bare baseline "
                "(openvpn + one portal request + three routes) %.0f ms; ratio %.2f (goal <= 2)\n",
                rounds, median(totals), median(bareTotals), median(totalRatios));
    std::printf(
        "tunnel alone, \"Connect VPN\" to vpn_state 3: client %.0f ms, bare openvpn %.0f ms; ratio %.2f "
        "(goal <= 1.5)\n",
        median(tunnels), median(bareTunnels), median(tunnelRatios));
    return 0;
}
