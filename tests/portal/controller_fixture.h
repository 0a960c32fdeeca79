// A controller on a scripted browser with its settings in a temporary directory: the settings
// file, the client log and the registry hives all live there.
#pragma once

#include "client/core/main_controller.h"
#include "client/core/parameters.h"
#include "common/log_file.h"
#include "fake_browser.h"
#include "recorders.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

struct ControllerFixture {
    QTemporaryDir dir;
    FakeBrowser browser;
    PeersRecorder peers;
    MessageRecorder messages;
    std::unique_ptr<TForm_Main> form;

    // Fresh default settings, then the given server slots; the browser already exists.
    explicit ControllerFixture(const QList<tServer> &servers = {}, bool extendedLogging = false)
    {
        qputenv("VELMORA_HKCU", dir.filePath(QStringLiteral("hkcu.ini")).toLocal8Bit());
        qputenv("VELMORA_HKLM", dir.filePath(QStringLiteral("hklm.ini")).toLocal8Bit());
        // The technician's own folders (log, downloads, viewing copies) are the test's too.
        qputenv("XDG_STATE_HOME", dir.filePath(QStringLiteral("state")).toLocal8Bit());
        qputenv("XDG_CACHE_HOME", dir.filePath(QStringLiteral("cache")).toLocal8Bit());
        ProgramName = QStringLiteral("velmora");
        GlobalSettings = tGlobal();
        ServerList = tServerList();
        ReadParameters(dir.filePath(QStringLiteral("none.INI")), GlobalSettings, ServerList, {},
                       ScrambleKey());
        GlobalSettings.ApplicationDataPath = dir.path();
        GlobalSettings.extended_logging = extendedLogging;
        ServerList = tServerList();
        for (int i = 0; i < servers.size(); ++i)
            ServerList[i] = servers[i];
        LogSetEnabled(extendedLogging);
        if (extendedLogging)
            LogOpen(logPath());
        browser.created = true;
        form = std::make_unique<TForm_Main>(&browser, &peers, dir.path());
        form->setMessageView(&messages);
    }
    ~ControllerFixture()
    {
        LogClose();
        LogSetEnabled(false);
    }

    QString logPath() const { return dir.filePath(QStringLiteral("velmora.log")); }
    QString log() const
    {
        QFile f(logPath());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    QString settingsFile() const { return dir.filePath(QStringLiteral("velmora.INI")); }
    // Runs the controller tick once, as its timer would.
    void tick() { form->TimerConnectStateMachineTimer(); }
};

inline tServer MakeServer(const QString &name, const QString &host, const QString &version,
                          const QString &user = QString(), const QString &password = QString())
{
    tServer s;
    s.name = name;
    s.servername = host;
    s.version = version;
    s.username = user;
    s.password = password;
    s.webport = QStringLiteral("10443");
    s.tls_cipher = QStringLiteral("DEFAULT:@SECLEVEL=0");
    return s;
}
