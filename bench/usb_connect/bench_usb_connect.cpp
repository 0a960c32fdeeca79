// What connecting one remote USB device costs besides the fixed one-shot timer (1000 ms from
// the page's CMD:USB_CONNECT to the start): StartUSBoverIP + the state report, on loopback
// against the lab's USB/IP server, a running orvaneserv and the vhci_hcd stand-in, split into
// the enumeration, the service commands and the rest, against a baseline of the bare round
// trips the connect needs (one device-list exchange, one usbip_attach). Every start is followed
// by a stop. Usage: bench_usb_connect [rounds=20]; bounded in count and time. Needs
// VELMORA_SOURCE_DIR and VELMORA_BIN_DIR like the tests.
#include "service_harness.h"
#include "usbip_fixtures.h"

#include "client/usb/usb_over_ip.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {
constexpr qint64 TimeCapMs = 60000;
constexpr int FixedTimerMs = 1000; // TimerConnectUoIP

// Times every service command.
class TimedChannel : public UsbServiceChannel
{
public:
    explicit TimedChannel(quint16 port)
        : m_inner(port)
    {
    }
    QStringList command(const QString &line, int timeoutMs) override
    {
        QElapsedTimer t;
        t.start();
        QStringList r = m_inner.command(line, timeoutMs);
        const double ms = double(t.nsecsElapsed()) / 1e6;
        (line.startsWith(QLatin1String("usbip_status")) ? statusMs : changeMs) += ms;
        ++commands;
        return r;
    }
    double statusMs = 0, changeMs = 0;
    int commands = 0;

private:
    TcpUsbServiceChannel m_inner;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::clamp(atoi(argv[1]), 1, 200) : 20;
    LoopbackUsbIpServer server;
    VhciDouble vhci;
    ServiceUnderTest service;
    if (!server.start() || !vhci.start() ||
        !service.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath(),
                         {QStringLiteral("UsbSysfsRoot=") + vhci.root()})) {
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }
    service.start(0, {QStringLiteral("--usb-loopback-servers")}); // the USB/IP server is on loopback
    if (!service.waitUntilListening()) {
        std::fprintf(stderr, "orvaneserv did not start\n");
        return 1;
    }
    TimedChannel channel(service.port());
    UsbIpLibrary lib(&channel);
    lib.serverPort = server.port();
    TForm_USBoverIP usb(lib);
    usb.log = [](const QString &) {};
    usb.FormCreate();

    // Baseline: the bare round trips one connect needs.
    std::vector<double> baseDevlist, baseAttach;
    const QString attachLine = QStringLiteral("usbip_attach 127.0.0.1 %1 1-2").arg(server.port());
    const QString detachLine = QStringLiteral("usbip_detach 127.0.0.1 %1 1-2").arg(server.port());
    TcpUsbServiceChannel bare(service.port());
    QElapsedTimer cap;
    cap.start();
    for (int i = 0; i < rounds && cap.elapsed() < TimeCapMs; ++i) {
        QElapsedTimer t;
        t.start();
        UsbIpLibrary::ReadDeviceList(QStringLiteral("127.0.0.1"), server.port(), 3000);
        baseDevlist.push_back(double(t.nsecsElapsed()) / 1e6);
        t.restart();
        const QStringList r = bare.command(attachLine, 12000);
        baseAttach.push_back(double(t.nsecsElapsed()) / 1e6);
        bare.command(detachLine, 3000);
        if (!r.value(0).startsWith(QLatin1String("OK,"))) {
            std::fprintf(stderr, "baseline attach failed: %s\n", qPrintable(r.value(0)));
            return 1;
        }
        QElapsedTimer settle;
        settle.start();
        while (!server.imported().isEmpty() && settle.elapsed() < 2000)
            QCoreApplication::processEvents();
    }

    std::vector<double> total, find, status, change, rest, commands;
    cap.restart();
    for (int i = 0; i < rounds && cap.elapsed() < TimeCapMs; ++i) {
        channel.statusMs = channel.changeMs = 0;
        channel.commands = 0;
        QElapsedTimer t;
        t.start();
        QElapsedTimer f;
        f.start();
        const bool found = usb.Find(QStringLiteral("127.0.0.1"));
        const double findMs = double(f.nsecsElapsed()) / 1e6;
        // StartUSBoverIP enumerates again itself; the Find above is timed on its own.
        const bool ok = found && usb.StartUSBoverIP(QStringLiteral("127.0.0.1"), QStringLiteral("1-2"));
        usb.RefreshList(); // what the state report does before it tells the page
        const double all = double(t.nsecsElapsed()) / 1e6 - findMs;
        if (!ok) {
            std::fprintf(stderr, "connect failed in round %d\n", i);
            return 1;
        }
        total.push_back(all);
        find.push_back(findMs);
        status.push_back(channel.statusMs);
        change.push_back(channel.changeMs);
        commands.push_back(channel.commands);
        rest.push_back(all - channel.statusMs - channel.changeMs);
        usb.StopUSBoverIP();
        QElapsedTimer settle;
        settle.start();
        while (!server.imported().isEmpty() && settle.elapsed() < 2000)
            QCoreApplication::processEvents();
    }
    usb.FormDestroy();
    service.stop();

    std::printf("rounds: %zu\n", total.size());
    std::printf("fixed timer (TimerConnectUoIP): %d ms\n", FixedTimerMs);
    std::printf("start + report, median: %.1f ms (service commands per connect: %.0f)\n", median(total),
                median(commands));
    std::printf("  enumeration (device list over TCP): %.1f ms\n", median(find));
    std::printf("  usbip_attach (import + vhci hand-over): %.1f ms\n", median(change));
    std::printf("  usbip_status queries: %.1f ms\n", median(status));
    std::printf("  rest (the start's own device-list exchange, list and log work): %.1f ms\n", median(rest));
    std::printf("baseline, median: device list %.1f ms + usbip_attach %.1f ms = %.1f ms\n",
                median(baseDevlist), median(baseAttach), median(baseDevlist) + median(baseAttach));
    std::printf("ratio start+report / baseline: %.2f\n",
                median(total) / (median(baseDevlist) + median(baseAttach)));
    return 0;
}
