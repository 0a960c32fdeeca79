#include "client/update/download.h"

#include "common/log_file.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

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
        m_transfer->disconnect(this);
        m_transfer->abort();
        m_transfer.reset();
    }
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
    // The HEAD goes first and Download waits for its answer, which is not used further. It is
    // sent on the GET's own connection, which the server keeps for the GET: one connection and
    // one TLS handshake for both. Through an HTTP proxy the HEAD has its own connection, as the
    // proxy may not keep the client's.
    auto transfer = std::make_unique<HttpDownload>(nullptr, &m_hash);
    transfer->setProxy(m_proxy);
    transfer->setExtraCaCertificates(m_extraCas);
    transfer->setStallTimeoutMs(m_stallTimeoutMs);
    transfer->setHoldRequest(true);
    const bool headOnTransfer = m_proxy.type() != QNetworkProxy::HttpProxy;
    transfer->setHeadFirst(headOnTransfer);
    transfer->start(QUrl(URL));
    // The window is made and drawn while the connection is made and the HEAD is answered: made
    // later, its first showing would hold up reading the body.
    if (!_silent)
        setVisible(true);
    if (headOnTransfer) {
        QEventLoop loop;
        connect(transfer.get(), &HttpDownload::headFinished, &loop, &QEventLoop::quit);
        connect(transfer.get(), &HttpDownload::finished, &loop, &QEventLoop::quit);
        if (transfer->headPending())
            loop.exec(QEventLoop::ExcludeUserInputEvents);
    } else {
        QNetworkReply *head = FClient->head(downloadRequest(URL, m_stallTimeoutMs, m_extraCas));
        QEventLoop loop;
        connect(head, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (!head->isFinished())
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        head->deleteLater();
    }

    FDownloadStream = std::make_unique<QFile>(FileName);
    // Unbuffered: the transfer hands over megabyte blocks, a second buffer would only copy them.
    if (!FDownloadStream->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        const QString why = FDownloadStream->errorString();
        FDownloadStream.reset();
        transfer->abort();
        if (!_silent)
            setVisible(true);
        fail(QStringLiteral("Cannot create %1: %2").arg(FileName, why));
        return false;
    }

    FGlobalStart.start();
    m_transfer = std::move(transfer);
    m_transfer->setFile(FDownloadStream.get());
    connect(m_transfer.get(), &HttpDownload::progress, this, &TFrm_Download::onProgress);
    connect(m_transfer.get(), &HttpDownload::finished, this, &TFrm_Download::onFinished);
    if (m_transfer->isRunning())
        m_transfer->releaseRequest(); // the answer arrives while the window is drawn
    else // the connection failed during the HEAD: that end is reported as any other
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
        m_transfer->abort(); // finished follows at once and hides the window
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
    // The transfer object is inside its own signal: it goes once the event loop is back.
    HttpDownload *transfer = m_transfer.release();
    transfer->deleteLater();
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
