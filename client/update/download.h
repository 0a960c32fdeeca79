// TFrm_Download: the download of the installer with its window's state. The window itself is a
// thin view (client/ui/download_window.*) that shows this state and calls the two handlers.
#pragma once

#include "client/update/http_download.h"
#include "client/update/sha256.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QString>

#include <memory>

class QNetworkAccessManager;

inline const QString DownloadFinishedText = QStringLiteral("Download Finished!");

// "%d KB/s, %d KB of %d KB received"; speed in bytes per second.
QString DownloadSpeedLine(qint64 speed, qint64 bytesRead, qint64 contentLength);
QString DownloadProgressHint(qint64 bytesRead, qint64 contentLength);
// bytes read × 1000 ÷ elapsed ms; 0 before any time has passed.
qint64 DownloadSpeed(qint64 bytesRead, qint64 elapsedMs);

class TFrm_Download : public QObject
{
    Q_OBJECT
public:
    explicit TFrm_Download(QObject *parent = nullptr);
    ~TFrm_Download() override; // cancels a running transfer

    void setProxy(const QNetworkProxy &proxy);
    // Authorities trusted for the download beside the program's default set.
    void setExtraCaCertificates(const QList<QSslCertificate> &cas) { m_extraCas = cas; }
    // The SHA-256 (hex) the finished file must have; a file that differs is deleted.
    void setExpectedChecksum(const QString &hex) { m_expectedChecksum = hex.trimmed().toLower(); }
    // How long the transfer may go without any data before it counts as failed.
    void setStallTimeoutMs(int ms) { m_stallTimeoutMs = ms; }

    // User and Pass are accepted and not used. The result says whether the transfer started.
    bool Download(const QString &URL, const QString &User, const QString &Pass, const QString &FileName,
                  bool _silent);
    // -1 while the window is visible or the transfer runs; 1 finished, 2 cancelled or failed.
    int GetDownloadResult() const;

    // The window's button: OK after the end hides the window, Cancel before cancels.
    void ButtonClick();
    // The close box hides the window without cancelling.
    void CloseBoxClick();

    // What the window shows.
    bool visible() const { return FFormShowing; }
    QString fileLabel() const { return m_fileLabel; }
    QString speedLine() const { return m_speedLine; }
    QString progressHint() const { return m_hint; }
    QString buttonText() const { return m_button; }
    qint64 progressMaximum() const { return m_max; }
    qint64 progressPosition() const { return m_position; }
    bool running() const { return m_transfer != nullptr; }
    bool failed() const { return m_failed; }
    bool cancelled() const { return m_cancelled; }

signals:
    void changed(); // any of the shown figures or texts
    void visibleChanged(bool);
    void resultChanged(); // GetDownloadResult may have changed

private:
    void setVisible(bool visible);
    void onProgress(qint64 bytesRead, qint64 contentLength);
    void onFinished();
    void fail(const QString &text);

    QNetworkAccessManager *FClient; // the HEAD request
    QNetworkProxy m_proxy{QNetworkProxy::NoProxy};
    QList<QSslCertificate> m_extraCas;
    QElapsedTimer FGlobalStart;
    // FAsyncResult: the GET runs on its own socket in this thread, not through FClient, whose
    // network thread wakes this one for every few kilobytes and copies each byte several times.
    std::unique_ptr<HttpDownload> m_transfer;
    std::unique_ptr<QFile> FDownloadStream;
    Sha256 m_hash;
    bool FDownloadFinished = false;
    bool FFormShowing = false;
    bool m_cancelled = false;
    bool m_failed = false;
    bool m_started = false;
    QString m_fileName, m_expectedChecksum;
    QString m_fileLabel, m_speedLine, m_hint, m_button;
    qint64 m_max = 0, m_position = 0;
    int m_stallTimeoutMs = 60000;
    static constexpr int ProgressIntervalMs = 50;
    qint64 m_lastShown = -1; // ms since the start when the figures were last shown
};
