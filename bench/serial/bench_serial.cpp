// The remote serial port's path through the real client against socat over the same tunnel, in
// one run: a private lab instance, the real client logged in and attached to the device (port 1
// bridged to the lab serial server), then client_vs_socat.py measures bulk throughput each way
// and the 32-byte telegram round trip through the client (its local port link to the device's
// pty) and through socat pty<->TCP<->pty, and prints the ratios.
//
//   bench_serial [--size MB] [--trips N]      (root; default 100 MB each way, 200 trips)
#include "connection_lab.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_serial: the lab needs root\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("VELMORA_BIN_DIR"))
        qputenv("VELMORA_BIN_DIR", VELMORA_BIN_DIR_DEFAULT);
    if (qEnvironmentVariableIsEmpty("VELMORA_SOURCE_DIR"))
        qputenv("VELMORA_SOURCE_DIR", VELMORA_SOURCE_DIR_DEFAULT);
    QString size = QStringLiteral("100"), trips = QStringLiteral("200");
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1StringView("--size"))
            size = args[i + 1];
        if (args[i] == QLatin1StringView("--trips"))
            trips = args[i + 1];
    }

    ConnectionLab lab(QStringLiteral("bs"), ConnectionLab::Output::Files);
    QString why;
    if (!lab.up(&why) || !lab.newHome({})) {
        std::fprintf(stderr, "bench_serial: lab: %s\n", qPrintable(why));
        return 1;
    }
    lab.writeEntry({});
    IniFile settings(lab.settingsFile());
    settings.writeString(QStringLiteral("GENERAL"), "VCOM1_name", "COM31");
    settings.writeBool(QStringLiteral("GENERAL"), "VCOM1_inactive", false);
    settings.save(true);
    QProcess *client = lab.startClient({});
    const PageDriver page = lab.page();
    QString error;
    page.wait("location.href.includes('/localsites/index.html') && !!document.forms.login", 60, &error);
    page.eval("(() => { const f = document.forms.login; f.username.value = 'tech@acme';"
              " f.passwd.value = 'Lab-Pass-1'; f.querySelector('[type=submit]').click(); return true; })()",
              10, &error);
    const auto logHas = [&](const char *text) { return lab.home().log().contains(QLatin1StringView(text)); };
    if (!ConnectionLab::waitFor([&] { return logHas("CONNECT: [Login2]"); }, 60000) ||
        !lab.lab({"portal", "attach", "tech@acme", "press1"}) ||
        !ConnectionLab::waitFor([&] { return logHas("VCOM1: TCP connected to"); }, 60000)) {
        std::fprintf(stderr, "bench_serial: the client did not bridge port 1\n%s\n",
                     qPrintable(lab.home().log()));
        lab.endClient(client);
        return 1;
    }
    QProcess measure;
    measure.setProcessChannelMode(QProcess::ForwardedChannels);
    measure.start(QStringLiteral("python3"),
                  {qEnvironmentVariable("VELMORA_SOURCE_DIR") + "/bench/serial/client_vs_socat.py",
                   "--prefix", lab.prefix(), "--pc", lab.home().path() + "/run/velmora/COM31", "--device",
                   lab.run() + "/serial/port1", "--size", size, "--trips", trips});
    const bool finished = measure.waitForFinished(15 * 60 * 1000);
    if (!finished)
        measure.kill();
    lab.endClient(client);
    return finished && measure.exitCode() == 0 ? 0 : 1;
}
