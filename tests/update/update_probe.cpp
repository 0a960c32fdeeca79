// The client's update check as a program, for the end-to-end tests: the real check, download and
// Download window against a real service, with the person scripted — boxes printed, the
// questions answered from the command line, Cancel clicked after some bytes, OK clicked at the
// end. Runs where the test puts it (the lab's pc namespace); trusts the authority it is given.
#include "client/core/parameters.h"
#include "client/core/settings_types.h"
#include "client/ui/update_windows.h"
#include "client/update/software_update.h"
#include "common/log_file.h"
#include "recording_user.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QSslConfiguration>
#include <QTextStream>
#include <QTimer>

namespace {
// Shared by PrintingUser and main. Box and progress lines are flushed at once, so a reader on a
// pipe sees them while the program still runs.
QTextStream out(stdout);
// Keeps a box on one output line by writing each CR LF pair as the four visible characters \r\n; a
// lone line feed stays as it is.
QString oneLine(QString text)
{
    return text.replace(QStringLiteral("\r\n"), QStringLiteral("\\r\\n"));
}
// Prints each box after the base class has handled it. The base call must come first, because
// print() reads the entry it adds to boxes, and for questions it also supplies the answer that is
// returned.
class PrintingUser : public RecordingUser
{
public:
    void ErrorBox(const QString &text) override
    {
        RecordingUser::ErrorBox(text);
        print();
    }
    void InformationBox(const QString &text) override
    {
        RecordingUser::InformationBox(text);
        print();
    }
    bool ConfirmBox(const QString &text) override
    {
        const bool yes = RecordingUser::ConfirmBox(text);
        print();
        return yes;
    }
    bool NewVersionMessageBox(const QString &msg) override
    {
        const bool yes = RecordingUser::NewVersionMessageBox(msg);
        print();
        return yes;
    }

private:
    // Needs at least one recorded box, since last() must not be called on an empty list.
    void print()
    {
        out << "box: " << oneLine(boxes.last()) << "\n";
        out.flush();
    }
};
} // namespace

// Wires the user, version control, download, window and update objects together, then runs one
// mode. Exit code 2 means the authority file could not be read; a failed download still exits with
// 0 and shows up only in the printed lines.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCommandLineParser p;
    p.addOptions(
        {{"base", "update service base address", "url"},
         {"ca", "authority to trust", "file"},
         {"updates", "updates folder", "dir"},
         {"mode", "click, release or beta", "mode", "click"},
         {"new", "answer to New Version: yes/no", "a", "yes"},
         {"install", "answer to install now: yes/no", "a", "no"},
         {"cancel-after", "click Cancel once this many bytes arrived", "n", "-1"},
         {"ok-delay", "ms before OK is clicked at the end", "ms", "200"},
         {"log", "the client log", "file"},
         {"url", "download mode: the package", "url"},
         {"checksum", "download mode: its SHA-256", "hex"},
         {"settings", "a client settings file whose proxy keys apply (the address and authority come from --base and --ca)", "file"}});
    p.process(app);
    if (p.isSet("log")) {
        LogSetEnabled(true);
        LogOpen(p.value("log"));
    }
    if (p.isSet("ca")) {
        // Extends the default authorities instead of replacing them, and does so before any object
        // below can open a connection, because a new default does not reach existing ones.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        if (!tls.addCaCertificates(p.value("ca"))) {
            out << "cannot read " << p.value("ca") << "\n";
            return 2;
        }
        QSslConfiguration::setDefaultConfiguration(tls);
    }
    PrintingUser user;
    // Any value other than "yes" counts as no.
    user.newVersionAnswers = {p.value("new") == "yes"};
    user.confirmAnswers = {p.value("install") == "yes"};
    user.handlerStarts = false;
    TFrm_version_control vc(&user);
    TFrm_Download download;
    DownloadWindow window(&download);
    // Declared last so that it is destroyed before the three objects it points to.
    SoftwareUpdate update(&user, &vc, &download);
    if (p.isSet("settings")) {
        tGlobal g;
        tServerList servers;
        ReadParameters(p.value("settings"), g, servers, {}, BuiltInScrambleKey);
        // Comes before --base is applied, so the address given there is the one that stays.
        update.ApplySettings(g, QStringLiteral("velmora"));
    }
    if (p.isSet("base"))
        vc.setServiceUrl(QUrl(p.value("base")));
    update.setUpdatesFolder(p.value("updates"));
    update.setProgramName(QStringLiteral("velmora"));

    // The default -1 turns cancelling off. Text that is not a number becomes 0, which cancels at
    // the first change seen while running.
    const qint64 cancelAfter = p.value("cancel-after").toLongLong();
    const int okDelay = p.value("ok-delay").toInt();
    QString lastLine;
    QObject::connect(&download, &TFrm_Download::changed, &download, [&] {
        // A change that leaves the speed line the same prints nothing.
        if (download.speedLine() != lastLine) {
            lastLine = download.speedLine();
            out << "progress: " << download.progressPosition() << " " << download.progressMaximum() << " "
                << lastLine << "\n";
            out.flush();
        }
        // With --cancel-after 100000, a change at 65536 bytes does nothing and one at 131072
        // clicks. One button serves as Cancel and OK, so running() decides which click this is.
        if (download.running() && cancelAfter >= 0 && download.progressPosition() >= cancelAfter) {
            out << "click: Cancel\n";
            window.button()->click();
        } else if (!download.running() && window.isVisible() &&
                   download.buttonText() == QLatin1String("OK")) {
            // Several changes may each queue a click; the first hides the window, and the
            // visibility test makes the later ones do nothing.
            QTimer::singleShot(okDelay, &window, [&] {
                if (window.isVisible()) {
                    out << "click: OK\n";
                    window.button()->click();
                }
            });
        }
    });

    const QString mode = p.value("mode");
    if (mode == QLatin1String("download")) {
        // The download alone, as the check starts it (HEAD, then GET with the window shown),
        // timed until the transfer has ended.
        download.setExpectedChecksum(p.value("checksum"));
        QElapsedTimer took;
        took.start();
        download.Download(p.value("url"), QString(), QString(), p.value("updates") + "/package.deb", false);
        QEventLoop loop;
        QObject::connect(&download, &TFrm_Download::resultChanged, &loop, [&] {
            if (!download.running())
                loop.quit();
        });
        // If the transfer ended inside Download, no further signal may come, and entering the loop
        // would wait forever.
        if (download.running())
            loop.exec();
        out << "elapsed_ms: " << took.elapsed() << "\n";
        out << "failed: " << (download.failed() ? 1 : 0) << "\n";
        return 0;
    }
    if (mode == QLatin1String("click"))
        update.CheckUpdatesClick();
    else {
        // Any mode other than click, download or beta ends up here as a release check.
        const int result = update.CheckForSWUpdates(mode == QLatin1String("beta"), false);
        out << "result: " << result << "\n";
    }
    // Prints 1 after OK, 2 after Cancel and -1 while no result is set.
    out << "download: " << download.GetDownloadResult() << "\n";
    out << "done\n";
    LogClose();
    return 0;
}
