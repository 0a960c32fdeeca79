// The GET of the installer on one socket in the caller's thread: HTTP/1.1 over TCP or TLS, with
// Content-Length, chunked or close-delimited bodies, redirects, an HTTP proxy (absolute address
// for http, CONNECT for https), a stall bound and cancel. The body is read in large blocks,
// hashed where it lands and written to the file a megabyte at a time.
#pragma once

#include "client/update/http_response.h"
#include "client/update/sha256.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkProxy>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

class HttpDownload : public QObject
{
    Q_OBJECT
public:
    // The body goes to `file` (open for writing) and through `hash`; both outlive the transfer.
    HttpDownload(QFile *file, Sha256 *hash, QObject *parent = nullptr);
    ~HttpDownload() override;

    void setProxy(const QNetworkProxy &proxy) { m_proxy = proxy; }
    // Authorities trusted for https beside the program's default set.
    void setExtraCaCertificates(const QList<QSslCertificate> &cas) { m_extraCas = cas; }
    void setStallTimeoutMs(int ms) { m_stallTimeoutMs = ms; }
    // The same redirects as the version check's requests: at most this many, never https → http.
    static constexpr int MaxRedirects = 50;

    // With hold, start connects (and shakes hands) but sends the request only at releaseRequest:
    // the connection is made while something else is still being asked.
    void setHoldRequest(bool hold) { m_hold = hold; }
    void releaseRequest();
    // With head first, a HEAD for the same address goes first on the same connection, and the
    // request follows on it once the HEAD's answer has come (headFinished). The HEAD's answer is
    // not used: when it fails, or the server does not keep the connection, the request goes on a
    // new connection. So does a request the server closes the kept connection on before any byte
    // of its answer.
    void setHeadFirst(bool head) { m_headFirst = head; }
    bool headPending() const { return m_running && !m_headDone; }
    // Where the body goes, if not given at construction; set before the request is released.
    void setFile(QFile *file) { m_file = file; }
    void start(const QUrl &url);
    // Ends the transfer at once (finished is emitted before this returns); what arrived stays
    // in the file.
    void abort();

    bool isRunning() const { return m_running; }
    // After finished: the last answer's status (0 if none came), its reason, and why the transfer
    // failed (empty when the body arrived whole, or the status is not one of success).
    int status() const { return m_head.status; }
    QString reason() const { return m_head.reason; }
    QString errorString() const { return m_error; }
    bool writeFailed() const { return m_writeFailed; }
    bool aborted() const { return m_aborted; }

signals:
    void progress(qint64 bytesReceived, qint64 bytesTotal); // total -1 when unknown
    void finished();
    void headFinished();

private:
    enum class State {
        Connecting,
        StatusLine,
        Headers,
        Body,
        ChunkSize,
        ChunkData,
        ChunkEnd,
        Trailers,
        Done
    };

    void connectTo(const QUrl &url);
    void sendRequest();
    QByteArray requestText(const QByteArray &method, bool close) const;
    void endHead(bool keepConnection);
    void reconnect();
    void onReadyRead();
    void onSocketEnded();
    void onStallCheck();
    bool readLine(QByteArray &line, bool &failed);
    void headDone();
    qint64 readBody(qint64 most);
    bool flushBlock();
    void finish(const QString &error);
    void dropSocket();

    QFile *m_file;
    Sha256 *m_hash;
    QNetworkProxy m_proxy{QNetworkProxy::NoProxy};
    QList<QSslCertificate> m_extraCas;
    int m_stallTimeoutMs = 60000;

    QSslSocket *m_socket = nullptr;
    QUrl m_url;
    bool m_viaProxyAbsolute = false; // http through an HTTP proxy: the whole address in the request
    int m_redirects = 0;
    State m_state = State::Connecting;
    HttpResponseHead m_head;
    qint64 m_remaining = 0; // of the body with a length, or of the current chunk
    qint64 m_received = 0;
    QByteArray m_block; // the body's bytes not yet written
    qsizetype m_fill = 0;
    QTimer m_stall;
    QElapsedTimer m_sinceData;
    QString m_error;
    bool m_running = false, m_writeFailed = false, m_aborted = false;
    bool m_hold = false, m_readyToSend = false;
    bool m_headFirst = false, m_headDone = true, m_inHead = false;
    bool m_reusing = false; // the connection is the HEAD's, kept for the request
    bool m_retried = false; // the request went on a new connection once already
};
