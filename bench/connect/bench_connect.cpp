// How long a connect takes from ConnectOVPN to top_CONNECTED in the lab, split into the fixed
// pauses of the management dialogue (the baseline: time the design spends by choice) and
// everything else (launcher, OpenVPN start, TLS, authentication, the client's own work).
// The goal: everything else stays under 10 % of the whole.
#include "client/core/parameters.h"
#include "client/vpn/event_wait.h"
#include "client/vpn/ovpn_connector.h"
#include "lab_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

// Sets the client world up once, then runs the rounds one after another, each from reset settings
// and with a new connector. A clock and the growth of the fixed-wait counter span the same
// ConnectOVPN call, and their difference is the share the bench is after. A round that does not
// connect ends the run with exit code 1; the ratios are only printed and never change the exit
// code.
int main(int argc, char **argv)
{
    // A negative result lets this process go on with the bench; zero or more is the exit code to
    // hand back.
    const int outer = LabFixture::RunInLab(argc, argv, "bc");
    if (outer >= 0)
        return outer;
    QCoreApplication app(argc, argv);
    LabFixture::ClientWorld world;
    QString why;
    if (!world.setUp(&why)) {
        std::printf("bench_connect: %s\n", qPrintable(why));
        return 1;
    }
    // Text that is no number gives 0 from atoi and so one round; 50 gives 20. At least one round
    // keeps the median's index valid.
    const int rounds = argc > 1 ? qBound(1, atoi(argv[1]), 20) : 5;
    struct Sample {
        double total, fixed;
    };
    std::vector<Sample> samples;
    for (int i = 0; i < rounds; ++i) {
        world.resetSettings();
        TForm_ovpn_connector connector;
        // The counter is a running total, so a round's share is a difference: 1200 before and 2000
        // after make 800 ms.
        const long long fixedBefore = FixedSleepTotalMs();
        QElapsedTimer clock;
        clock.start();
        // Where the time goes outside the fixed waits: the moment of each milestone line.
        QList<QPair<qint64, QString>> marks;
        QObject::connect(&connector, &TForm_ovpn_connector::diagnosticLine, [&](const QString &line) {
            static const char *const milestones[] = {"ReadOvpnPipe: PID", "Connected to OpenVPN",
                                                     "RCV-MgmCon: >HOLD", "SND-MgmCon: password",
                                                     "RCV-MgmCon: >STATE"};
            for (const char *m : milestones)
                if (line.startsWith(QLatin1String(m)))
                    marks.append({clock.elapsed(), line.left(60).trimmed()});
        });
        const int result = connector.ConnectOVPN(QStringLiteral("tech@acme"), QStringLiteral("Lab-Pass-1"),
                                                 QString(), QString());
        const double total = double(clock.nsecsElapsed()) / 1e6;
        const double fixed = double(FixedSleepTotalMs() - fixedBefore);
        if (result != 1 || connector.ovpn_status.state != top_CONNECTED) {
            std::printf("bench_connect: round %d did not connect (%d, %s)\n", i + 1, result,
                        OvpnErrorName(connector.ovpn_status.lasterror));
            world.tearDown();
            return 1;
        }
        if (qEnvironmentVariableIsSet("BENCH_CONNECT_MILESTONES"))
            for (const auto &m : marks)
                std::printf("  %6lld ms  %s\n", m.first, qPrintable(m.second));
        // Comes after both readings, so the disconnect is not part of the sample.
        connector.DisConnectOVPN();
        samples.push_back({total, fixed});
        std::printf("round %d: total %.0f ms, fixed waits %.0f ms, everything else %.0f ms\n", i + 1, total,
                    fixed, total - fixed);
    }
    world.tearDown();
    std::sort(samples.begin(), samples.end(),
              [](const Sample &a, const Sample &b) { return a.total < b.total; });
    // With an even count this is the upper middle: four rounds take index 2, the third fastest.
    // Total and fixed waits come from the same round, so the printed sum adds up.
    const Sample median = samples[samples.size() / 2];
    const double other = median.total - median.fixed;
    std::printf(
        "connect to top_CONNECTED (median of %d): total %.0f ms = fixed waits %.0f ms + everything else "
        "%.0f ms; ratio everything-else/total %.3f (goal < 0.10), everything-else/fixed-waits %.3f\n",
        rounds, median.total, median.fixed, other, other / median.total, other / median.fixed);
    return 0;
}
