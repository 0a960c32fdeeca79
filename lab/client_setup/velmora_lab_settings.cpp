// Writes the settings file of a client home for the lab: a generation-"2" entry for the lab
// portal and a generation-"1" entry for the local start page, both with a lab account, the
// client log on. The passwords are scrambled with the key the client beside it reads. The lab's
// update service goes into the client's application.inc, where a deployment names it.
#include "client/core/parameters.h"
#include "common/ini_file.h"
#include "platform/serialports/serial_ports.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velmora-lab-settings"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Writes a Velmora settings file for the lab."));
    parser.addHelpOption();
    parser.addOption(
        {QStringLiteral("file"), QStringLiteral("The settings file to write."), QStringLiteral("path")});
    parser.addOption({QStringLiteral("client-dir"),
                      QStringLiteral("The client's program directory (its application.inc)."),
                      QStringLiteral("dir")});
    parser.addOption({QStringLiteral("host"), QStringLiteral("The portal and VPN server."),
                      QStringLiteral("name"), QStringLiteral("portal.velmora.lab")});
    parser.addOption({QStringLiteral("user"), QStringLiteral("The lab account."), QStringLiteral("name"),
                      QStringLiteral("tech@acme")});
    parser.addOption({QStringLiteral("password"), QStringLiteral("Its password."), QStringLiteral("text"),
                      QStringLiteral("Lab-Pass-1")});
    parser.addOption(
        {QStringLiteral("serverfile"),
         QStringLiteral("The OpenVPN configuration file of both entries, in the client's ovpn/config."),
         QStringLiteral("name"), QStringLiteral("velmora-lab.ovpn")});
    parser.addOption({QStringLiteral("update-url"), QStringLiteral("The update service's base address."),
                      QStringLiteral("url"), QStringLiteral("https://updates.velmora.lab/")});
    parser.addOption(
        {QStringLiteral("update-ca"),
         QStringLiteral("The authority (PEM) the client trusts for the update service, the lab's "
                        "pki/ca.crt."),
         QStringLiteral("file")});
    parser.addOption(
        {QStringLiteral("serial-ports"),
         QStringLiteral("Both remote serial ports switched on (they are off in a new client).")});
    parser.process(app);
    QTextStream err(stderr);
    if (!parser.isSet(QStringLiteral("file")) || !parser.isSet(QStringLiteral("client-dir"))) {
        err << "velmora-lab-settings: --file and --client-dir are required (see --help)\n";
        return 2;
    }
    const QString file = parser.value(QStringLiteral("file"));
    QDir().mkpath(QFileInfo(file).absolutePath());

    IniFile inc(parser.value(QStringLiteral("client-dir")) + QStringLiteral("/application.inc"));
    const QString stored = inc.readString(QStringLiteral("SYSTEM"), QStringLiteral("ScrambleKey"), QString());
    const QString key = stored.isEmpty() ? BuiltInScrambleKey : stored;

    tGlobal g;
    tServerList servers;
    // The machine's own serial ports, so that a new file's port names do not take one of theirs.
    ReadParameters(file, g, servers, SerialPortNames(), key);
    g.extended_logging = true;
    g.lastSelectedServer = QStringLiteral("Lab portal");
    if (parser.isSet(QStringLiteral("serial-ports")))
        g.VCOM1.inactive = g.VCOM2.inactive = false;
    servers = tServerList();
    const auto entry = [&](int slot, const QString &name, const QString &version) {
        tServer &s = servers[size_t(slot)];
        s.name = name;
        s.servername = parser.value(QStringLiteral("host"));
        s.username = parser.value(QStringLiteral("user"));
        s.password = parser.value(QStringLiteral("password"));
        s.serverfile = parser.value(QStringLiteral("serverfile"));
        s.webport = QStringLiteral("10443");
        s.version = version;
        s.tls_cipher = DefaultTlsCipher;
    };
    entry(0, QStringLiteral("Lab portal"), QStringLiteral("2"));
    entry(1, QStringLiteral("Lab portal (local pages)"), QStringLiteral("1"));
    if (!WriteParameters(file, g, servers, key)) {
        err << "velmora-lab-settings: cannot write " << file << "\n";
        return 1;
    }
    // The update service is the deployment's to name, in the program directory's application.inc
    // (the settings file, which every member of the group may write, cannot): the lab's address,
    // and with --update-ca its authority, which the system does not know.
    inc.writeString(QStringLiteral("SYSTEM"), QStringLiteral("UpdateServiceURL"),
                    parser.value(QStringLiteral("update-url")));
    if (parser.isSet(QStringLiteral("update-ca")))
        inc.writeString(QStringLiteral("SYSTEM"), QStringLiteral("UpdateServiceCAFile"),
                        QFileInfo(parser.value(QStringLiteral("update-ca"))).absoluteFilePath());
    if (!inc.save()) {
        err << "velmora-lab-settings: cannot write " << inc.fileName() << "\n";
        return 1;
    }
    QTextStream(stdout) << "wrote " << file << "\n";
    return 0;
}
