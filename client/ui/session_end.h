// The end of the desktop session reaches a Linux program as SIGTERM (logout, shutdown, systemd
// stopping the session). It is answered like the session-end query of the main window: the
// window is asked to close, which runs the close sequence (tunnel, routes, logout, log, browser).
#pragma once

#include <QObject>

class QSocketNotifier;

class SessionEndWatcher : public QObject
{
    Q_OBJECT
public:
    // Installs the SIGTERM handler; only one watcher may exist.
    explicit SessionEndWatcher(QObject *parent = nullptr);
    ~SessionEndWatcher() override;

signals:
    void sessionEnding();

private:
    QSocketNotifier *m_notifier = nullptr;
};
