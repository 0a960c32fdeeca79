// The client's start and its file work, run by the multi-user test as one technician (setpriv):
// it starts as the client does (TForm_Main::FormCreate: settings, log, updates folder) and then
// does one thing, printing what it found as "key: value" lines.
//   start [TEXT]      log TEXT; print the update address and the updates folder
//   list              print the server entries
//   save NAME [wait]  add the entry NAME and save; with "wait", read first, print "ready" and save
//                     only after a line on stdin
//   certificate       a portal certificate error, refused (writes the viewing copies)
//   install           check for updates against a server in this process, accept and install;
//                     at "install now?" print "confirm" and wait for a line on stdin; print the
//                     SHA-256 of what is handed to the installer
#include "../portal/fake_browser.h"
#include "../portal/recorders.h"
#include "../update/recording_user.h"
#include "../update/scripted_http.h"
#include "client/core/main_controller.h"
#include "client/core/parameters.h"
#include "client/portal/certificate_trust.h"
#include "client/update/software_update.h"
#include "common/log_file.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

void say(const QString &key, const QString &value)
{
    std::printf("%s: %s\n", qPrintable(key), qPrintable(value));
    std::fflush(stdout);
}

void waitForLine()
{
    std::string line;
    std::getline(std::cin, line);
}

class RefusingDialogs : public TrustDialogs
{
public:
    int ShowMSG(int, const QString &, const QString &, const QString &) override { return 1; }
    bool AskYesNo(const QString &) override { return false; }
    void Inform(const QString &) override {}
};

class HandingUser : public RecordingUser
{
public:
    bool OpenWithDefaultHandler(const QString &file) override
    {
        QFile f(file);
        const QByteArray bytes = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        say("handed", QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
        return false;
    }
};

QByteArray package()
{
    QByteArray b(100000, Qt::Uninitialized);
    for (int i = 0; i < b.size(); ++i)
        b[i] = char((i * 131 + i / 977) & 0xff);
    return b;
}

int install(TForm_Main &)
{
    const QByteArray body = package();
    ScriptedHttp http;
    if (!http.listen())
        return 1;
    const QString sum = QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());
    http.answers["/api"] = ScriptedAnswer{200, R"({"status":"1","newappversion":"4.0.0.1","dl_path":")" +
                                                   http.base() + R"(f.deb","changelog_link":"https://n.example/c","checksum":")" +
                                                   sum.toLatin1() + "\"}"};
    http.answers["/f.deb"] = ScriptedAnswer{200, body};
    HandingUser user;
    user.newVersionAnswers = {true};
    user.confirmAnswers = {true};
    user.onConfirm = [] {
        say("confirm", "asked");
        waitForLine();
    };
    TFrm_version_control vc(&user);
    TFrm_Download download;
    QObject::connect(&download, &TFrm_Download::changed, &download, [&download] {
        if (!download.running() && download.visible() && download.buttonText() == QLatin1String("OK"))
            QTimer::singleShot(0, &download, [&download] { download.ButtonClick(); });
    });
    SoftwareUpdate update(&user, &vc, &download);
    update.ApplySettings(GlobalSettings, ProgramName);
    vc.setServiceUrl(QUrl(QString::fromLatin1(http.base())));
    say("genuine", sum);
    say("result", QString::number(update.CheckForSWUpdates(false, false)));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString verb = args.value(0);
    FakeBrowser browser;
    browser.created = true;
    PeersRecorder peers;
    MessageRecorder messages;
    TForm_Main form(&browser, &peers, QCoreApplication::applicationDirPath());
    form.setMessageView(&messages);
    form.FormCreate({});
    for (const RecordedMessage &m : std::as_const(messages.messages))
        say("message", QString(m.text).replace(QLatin1String("\r\n"), QLatin1String(" ")));

    if (verb == QLatin1String("start")) {
        if (args.size() > 1)
            LogAdd(args.at(1));
        LogClose();
        RecordingUser user;
        TFrm_version_control vc(&user);
        TFrm_Download download;
        SoftwareUpdate update(&user, &vc, &download);
        update.ApplySettings(GlobalSettings, ProgramName);
        say("update-url", vc.serviceUrl().toString());
        return 0;
    }
    if (verb == QLatin1String("list")) {
        QStringList names;
        for (const tServer &s : ServerList)
            if (!s.name.isEmpty())
                names << s.name;
        say("servers", names.join(QLatin1Char(',')));
        return 0;
    }
    if (verb == QLatin1String("save")) {
        if (args.value(2) == QLatin1String("wait")) {
            say("ready", "1");
            waitForLine();
        }
        for (tServer &s : ServerList) {
            if (s.name.isEmpty()) {
                s.name = args.value(1);
                s.servername = args.value(1) + QStringLiteral(".example");
                s.webport = QStringLiteral("10443");
                s.version = QStringLiteral("2");
                s.tls_cipher = DefaultTlsCipher;
                break;
            }
        }
        GlobalSettings.extended_logging = true; // the client log of the next starts
        say("saved", WriteParameters() ? "1" : "0");
        return 0;
    }
    if (verb == QLatin1String("certificate")) {
        RefusingDialogs dialogs;
        CertificateTrust trust(form, &dialogs);
        CertificateErrorInfo info;
        info.code = -202;
        info.url = QStringLiteral("https://portal.example:10443/portal/");
        info.serverPem = QStringLiteral("-----BEGIN CERTIFICATE-----\nSERVER\n-----END CERTIFICATE-----\n");
        info.issuerPem = QStringLiteral("-----BEGIN CERTIFICATE-----\nISSUER\n-----END CERTIFICATE-----\n");
        say("accepted", trust.CertificateError(info) ? "1" : "0");
        return 0;
    }
    if (verb == QLatin1String("install"))
        return install(form);
    return 2;
}
