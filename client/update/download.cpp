#include "client/update/download.h"

#include "common/log_file.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QSslConfiguration>
#include <QTimer>

#include <utility>

QString DownloadSpeedLine(qint64 speed, qint64 bytesRead, qint64 contentLength)
{
    return QStringLiteral("%1 KB/s, %2 KB of %3 KB received")
        .arg(speed / 1024)
        .arg(bytesRead / 1024)
        .arg(contentLength / 1024);
}

QString DownloadProgressHint(qint64 bytesRead, qint64 contentLength)
{
    return QStringLiteral("%1 KB of %2 KB").arg(bytesRead / 1024).arg(contentLength / 1024);
}

qint64 DownloadSpeed(qint64 bytesRead, qint64 elapsedMs)
{
    return elapsedMs > 0 ? bytesRead * 1000 / elapsedMs : 0;
}

namespace {
QNetworkRequest downloadRequest(const QString &url, int timeoutMs, const QList<QSslCertificate> &extraCas)
{
    QNetworkRequest request{QUrl(url)};
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(timeoutMs);
    if (!extraCas.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(extraCas);
        request.setSslConfiguration(tls);
    }
    return request;
}
// Runs `f` in the transfer's thread and waits for it.
template<typename F> void inReader(HttpDownload *transfer, F f)
{
    QMetaObject::invokeMethod(transfer, f, Qt::BlockingQueuedConnection);
}
} // namespace

TFrm_Download::TFrm_Download(QObject *parent)
    : QObject(parent)
    , FClient(new QNetworkAccessManager(this))
{
    FClient->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

TFrm_Download::~TFrm_Download()
{
    if (m_transfer) {
        m_cancelled = true;
        HttpDownload *transfer = std::exchange(m_transfer, nullptr);
        transfer->disconnect(this);
        inReader(transfer, [transfer] {
            transfer->abort();
            transfer->deleteLater();
        });
    }
    m_reader.quit();
    m_reader.wait(); // transfers already finished are deleted as it ends
    if (FDownloadStream)
        FDownloadStream->close();
}

void TFrm_Download::setProxy(const QNetworkProxy &proxy)
{
    m_proxy = proxy;
    FClient->setProxy(proxy);
}

bool TFrm_Download::Download(const QString &URL, const QString &User, const QString &Pass,
                             const QString &FileName, bool _silent)
{
    Q_UNUSED(User)
    Q_UNUSED(Pass)
    if (m_transfer)
        return false;
    // The HEAD goes first and Download waits for its answer, which is not used further. It is
    // sent on the GET's own connection, which the server keeps for the GET: one connection and
    // one TLS handshake for both. Through an HTTP proxy the HEAD has its own connection, as the
    // proxy may not keep the client's.
    if (!m_reader.isRunning())
        m_reader.start();
    auto *transfer = new HttpDownload(nullptr, &m_hash);
    transfer->setProxy(m_proxy);
    transfer->setExtraCaCertificates(m_extraCas);
    transfer->setStallTimeoutMs(m_stallTimeoutMs);
    transfer->setHoldRequest(true);
    const bool headOnTransfer = m_proxy.type() != QNetworkProxy::HttpProxy;
    transfer->setHeadFirst(headOnTransfer);
    transfer->moveToThread(&m_reader);
    QEventLoop headLoop;
    if (headOnTransfer) {
        connect(transfer, &HttpDownload::headFinished, &headLoop, &QEventLoop::quit);
        connect(transfer, &HttpDownload::finished, &headLoop, &QEventLoop::quit);
    }
    bool headPending = false;
    inReader(transfer, [transfer, &URL, &headPending] {
        transfer->start(QUrl(URL));
        headPending = transfer->headPending();
    });
    if (headOnTransfer) {
        if (headPending)
            headLoop.exec(QEventLoop::ExcludeUserInputEvents);
        transfer->disconnect(&headLoop);
    } else {
        QNetworkReply *head = FClient->head(downloadRequest(URL, m_stallTimeoutMs, m_extraCas));
        QEventLoop loop;
        connect(head, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (!head->isFinished())
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        head->deleteLater();
    }

    FDownloadFinished = false;
    m_cancelled = false;
    m_failed = false;
    m_started = true;
    m_max = 0;
    m_position = 0;
    m_speedLine = QStringLiteral("0 KB/s");
    m_hint.clear();
    m_button = QStringLiteral("Cancel");
    m_fileName = FileName;
    m_fileLabel = QStringLiteral("Download:") + QFileInfo(FileName).fileName();
    m_hash.reset();
    m_lastShown = -1;
    emit changed();

    FDownloadStream = std::make_unique<QFile>(FileName);
    // Unbuffered: the transfer hands over megabyte blocks, a second buffer would only copy them.
    if (!FDownloadStream->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        const QString why = FDownloadStream->errorString();
        FDownloadStream.reset();
        inReader(transfer, [transfer] {
            transfer->abort();
            transfer->deleteLater();
        });
        if (!_silent)
            setVisible(true);
        fail(QStringLiteral("Cannot create %1: %2").arg(FileName, why));
        return false;
    }

    FGlobalStart.start();
    m_transfer = transfer;
    connect(transfer, &HttpDownload::progress, this, &TFrm_Download::onProgress);
    connect(transfer, &HttpDownload::finished, this, &TFrm_Download::onFinished);
    bool running = false;
    inReader(transfer, [transfer, file = FDownloadStream.get(), &running] {
        transfer->setFile(file);
        running = transfer->isRunning();
        if (running)
            transfer->releaseRequest(); // the answer is read while the window is drawn
    });
    if (!running) // the connection failed during the HEAD: that end is reported as any other
        QMetaObject::invokeMethod(this, &TFrm_Download::onFinished, Qt::QueuedConnection);
    if (!_silent)
        setVisible(true);
    emit resultChanged();
    return true;
}

int TFrm_Download::GetDownloadResult() const
{
    if (FFormShowing || m_transfer)
        return -1;
    if (m_cancelled || m_failed)
        return 2;
    if (FDownloadFinished)
        return 1;
    return -1;
}

void TFrm_Download::ButtonClick()
{
    if (m_transfer) {
        m_cancelled = true;
        HttpDownload *transfer = m_transfer;
        inReader(transfer, [transfer] { transfer->abort(); }); // finished follows and hides the window
        return;
    }
    setVisible(false);
}

void TFrm_Download::CloseBoxClick()
{
    setVisible(false);
}

void TFrm_Download::setVisible(bool visible)
{
    if (FFormShowing == visible)
        return;
    FFormShowing = visible;
    emit visibleChanged(visible);
    emit resultChanged();
}

void TFrm_Download::onProgress(qint64 bytesRead, qint64 contentLength)
{
    const qint64 length = qMax<qint64>(contentLength, 0);
    m_max = length;
    m_position = bytesRead;
    // The window is redrawn at most every ProgressIntervalMs (and at the last byte): a fast
    // transfer reports every few kilobytes, far more often than anyone can read, and each
    // redraw (and each line of text made for it) costs the transfer.
    const qint64 now = FGlobalStart.elapsed();
    if (m_lastShown >= 0 && now - m_lastShown < ProgressIntervalMs && bytesRead != contentLength)
        return;
    m_lastShown = now;
    m_speedLine = DownloadSpeedLine(DownloadSpeed(bytesRead, now), bytesRead, length);
    m_hint = DownloadProgressHint(bytesRead, length);
    emit changed();
}

void TFrm_Download::onFinished()
{
    if (!m_transfer)
        return;
    // The transfer is done with in its thread; it goes there once this has read its outcome.
    HttpDownload *transfer = std::exchange(m_transfer, nullptr);
    const auto drop = qScopeGuard([transfer] { transfer->deleteLater(); });
    const QString writeError = FDownloadStream ? FDownloadStream->errorString() : QString();
    FDownloadStream->close(); // always, also after a cancel: the partial file stays
    FDownloadStream.reset();

    if (m_cancelled) {
        LogAdd(QStringLiteral("Update: download cancelled, partial file kept: ") + m_fileName);
        setVisible(false);
        emit resultChanged();
        return;
    }
    const int status = transfer->status();
    if (transfer->writeFailed()) {
        fail(QStringLiteral("Cannot write the file: ") + writeError);
    } else if (status != 0 && (status < 200 || status > 299)) {
        fail(QStringLiteral("The server answered HTTP %1 %2.").arg(status).arg(transfer->reason()));
    } else if (!transfer->errorString().isEmpty()) {
        fail(QStringLiteral("Download failed: ") + transfer->errorString());
    } else if (QString::fromLatin1(m_hash.hexResult()) != m_expectedChecksum) {
        fail(QStringLiteral("The downloaded file does not match its checksum."));
    } else {
        FDownloadFinished = true;
        m_speedLine = DownloadFinishedText;
        m_button = QStringLiteral("OK");
        emit changed();
    }
    emit resultChanged();
}

// A failed transfer: its file is deleted, the window says why and offers OK; the result is 2.
void TFrm_Download::fail(const QString &text)
{
    m_failed = true;
    QFile::remove(m_fileName);
    m_speedLine = text + QStringLiteral(" The file was deleted.");
    m_button = QStringLiteral("OK");
    LogAdd(QStringLiteral("Update: ") + m_speedLine);
    emit changed();
    emit resultChanged();
}
