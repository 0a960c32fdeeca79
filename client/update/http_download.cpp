#include "client/update/http_download.h"

#include <QSslConfiguration>

namespace {
constexpr qsizetype BlockSize = 1 << 20; // written to the file at once
constexpr qint64 ReadSize = 256 * 1024;  // the most taken from the socket at once
constexpr qint64 SocketBufferSize = 64 * 1024;
bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 305 || status == 307 || status == 308;
}
} // namespace

HttpDownload::HttpDownload(QFile *file, Sha256 *hash, QObject *parent)
    : QObject(parent)
    , m_file(file)
    , m_hash(hash)
{
    connect(&m_stall, &QTimer::timeout, this, &HttpDownload::onStallCheck);
}

HttpDownload::~HttpDownload()
{
    if (m_running) {
        m_aborted = true;
        m_running = false;
        flushBlock();
    }
    dropSocket();
}

void HttpDownload::start(const QUrl &url)
{
    m_running = true;
    m_aborted = m_writeFailed = false;
    m_error.clear();
    m_redirects = 0;
    m_received = 0;
    m_fill = 0;
    m_headDone = !m_headFirst;
    m_inHead = m_reusing = m_retried = false;
    if (m_block.size() != BlockSize)
        m_block.resize(BlockSize);
    m_sinceData.start();
    m_stall.start(qBound(10, m_stallTimeoutMs / 4, 1000));
    connectTo(url);
}

void HttpDownload::abort()
{
    if (!m_running)
        return;
    m_aborted = true;
    finish(QStringLiteral("Operation canceled"));
}

void HttpDownload::connectTo(const QUrl &url)
{
    dropSocket();
    m_url = url;
    m_head = HttpResponseHead{};
    m_state = State::Connecting;
    m_readyToSend = false;
    m_reusing = false;
    const QString scheme = url.scheme().toLower();
    const bool tls = scheme == QLatin1String("https");
    if ((!tls && scheme != QLatin1String("http")) || url.host().isEmpty()) {
        finish(QStringLiteral("Protocol \"%1\" is unknown").arg(scheme));
        return;
    }
    m_socket = new QSslSocket(this);
    // The socket takes at most this much from the kernel at a time. Its TLS layer copies each
    // piece into a buffer of that size, and from 128 KB on every such buffer is a fresh mapping
    // of the allocator whose pages fault in one by one: a 1 MB buffer made the transfer four
    // times slower than 64 KB on the lab's 50 MB package.
    m_socket->setReadBufferSize(SocketBufferSize);
    connect(m_socket, &QSslSocket::readyRead, this, &HttpDownload::onReadyRead);
    connect(m_socket, &QSslSocket::errorOccurred, this, &HttpDownload::onSocketEnded);
    connect(m_socket, &QSslSocket::disconnected, this, &HttpDownload::onSocketEnded);
    const quint16 port = quint16(url.port(tls ? 443 : 80));
    // http through an HTTP proxy asks the proxy for the whole address; https (and any other
    // proxy) goes through the socket's own proxy support, CONNECT for an HTTP proxy.
    m_viaProxyAbsolute = !tls && m_proxy.type() == QNetworkProxy::HttpProxy;
    if (m_viaProxyAbsolute) {
        m_socket->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        connect(m_socket, &QSslSocket::connected, this, &HttpDownload::sendRequest);
        m_socket->connectToHost(m_proxy.hostName(), m_proxy.port());
        return;
    }
    m_socket->setProxy(m_proxy);
    if (!tls) {
        connect(m_socket, &QSslSocket::connected, this, &HttpDownload::sendRequest);
        m_socket->connectToHost(url.host(), port);
        return;
    }
    // The program's authorities and host name check, as for every other request of the client.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    if (!m_extraCas.isEmpty())
        config.addCaCertificates(m_extraCas);
    m_socket->setSslConfiguration(config);
    connect(m_socket, &QSslSocket::encrypted, this, &HttpDownload::sendRequest);
    m_socket->connectToHostEncrypted(url.host(), port);
}

void HttpDownload::releaseRequest()
{
    m_hold = false;
    m_sinceData.restart();
    if (m_running && !m_socket && m_state == State::Connecting)
        connectTo(m_url); // the HEAD's connection was not kept
    else if (m_running && m_readyToSend)
        sendRequest();
}

void HttpDownload::sendRequest()
{
    if (!m_socket || m_state != State::Connecting)
        return;
    if (!m_headDone) {
        m_inHead = true;
        m_state = State::StatusLine;
        m_socket->write(requestText("HEAD", false));
        return;
    }
    m_readyToSend = true;
    if (m_hold)
        return;
    m_readyToSend = false;
    m_state = State::StatusLine;
    m_socket->write(requestText("GET", true));
}

QByteArray HttpDownload::requestText(const QByteArray &method, bool close) const
{
    QByteArray target;
    if (m_viaProxyAbsolute) {
        target = m_url.toEncoded(QUrl::RemoveFragment | QUrl::RemoveUserInfo);
    } else {
        target = m_url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
        if (!target.startsWith('/'))
            target.prepend('/');
    }
    QByteArray host = m_url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    const int defaultPort = m_url.scheme().toLower() == QLatin1String("https") ? 443 : 80;
    if (m_url.port(defaultPort) != defaultPort)
        host += ':' + QByteArray::number(m_url.port());
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: " + host +
                         "\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\n"
                         // The checksum is of the file as published: no content coding.
                         "Accept-Encoding: identity\r\n";
    if (close)
        request += "Connection: close\r\n";
    if (m_viaProxyAbsolute && !m_proxy.user().isEmpty())
        request += "Proxy-Authorization: Basic " +
                   (m_proxy.user() + QLatin1Char(':') + m_proxy.password()).toUtf8().toBase64() + "\r\n";
    request += "\r\n";
    return request;
}

// The HEAD's answer has come, or the HEAD failed: the request follows, on this connection when
// the server keeps it, else on a new one.
void HttpDownload::endHead(bool keepConnection)
{
    m_inHead = false;
    m_headDone = true;
    m_head = HttpResponseHead{};
    m_state = State::Connecting;
    m_sinceData.restart();
    if (keepConnection && m_socket) {
        m_reusing = true;
        emit headFinished();
        sendRequest();
    } else {
        dropSocket();
        emit headFinished();
        if (m_running && !m_hold)
            connectTo(m_url);
    }
}

// The server closed the kept connection before the request's answer began.
void HttpDownload::reconnect()
{
    m_retried = true;
    dropSocket();
    m_reusing = false;
    m_state = State::Connecting;
    m_readyToSend = false;
    if (!m_hold)
        connectTo(m_url);
}

bool HttpDownload::readLine(QByteArray &line, bool &failed)
{
    failed = false;
    if (!m_socket->canReadLine()) {
        failed = m_socket->bytesAvailable() > HttpMaxLineLength;
        return false;
    }
    line = m_socket->readLine(HttpMaxLineLength + 2);
    if (!StripHttpLineEnd(line)) {
        failed = true;
        return false;
    }
    return true;
}

void HttpDownload::onReadyRead()
{
    if (!m_running || !m_socket)
        return;
    if (m_socket->bytesAvailable() > 0)
        m_sinceData.restart();
    const qint64 before = m_received;
    QByteArray line;
    bool bad = false;
    QString why;
    while (m_running && m_socket) {
        switch (m_state) {
        case State::Connecting:
        case State::Done:
            return;
        case State::StatusLine:
            if (!readLine(line, bad)) {
                if (bad)
                    return finish(QStringLiteral("malformed status line"));
                goto out;
            }
            if (!ParseHttpStatusLine(line, m_head, &why))
                return finish(why);
            m_state = State::Headers;
            break;
        case State::Headers:
            if (!readLine(line, bad)) {
                if (bad)
                    return finish(QStringLiteral("malformed header line"));
                goto out;
            }
            if (line.isEmpty()) {
                headDone();
                break;
            }
            if (!ParseHttpHeaderLine(line, m_head, &why))
                return finish(why);
            break;
        case State::Body: {
            const bool delimited = m_head.contentLength >= 0;
            const qint64 n = readBody(delimited ? m_remaining : std::numeric_limits<qint64>::max());
            if (n < 0)
                return;
            if (delimited) {
                m_remaining -= n;
                if (m_remaining == 0)
                    return finish(QString());
            }
            if (n == 0)
                goto out;
            break;
        }
        case State::ChunkSize: {
            if (!readLine(line, bad)) {
                if (bad)
                    return finish(QStringLiteral("malformed chunk size"));
                goto out;
            }
            const qint64 size = ParseHttpChunkSize(line);
            if (size < 0)
                return finish(QStringLiteral("malformed chunk size"));
            m_remaining = size;
            m_state = size == 0 ? State::Trailers : State::ChunkData;
            break;
        }
        case State::ChunkData: {
            const qint64 n = readBody(m_remaining);
            if (n < 0)
                return;
            m_remaining -= n;
            if (m_remaining == 0)
                m_state = State::ChunkEnd;
            else if (n == 0)
                goto out;
            break;
        }
        case State::ChunkEnd:
            if (!readLine(line, bad) || !line.isEmpty()) {
                if (bad || !line.isEmpty())
                    return finish(QStringLiteral("malformed chunk end"));
                goto out;
            }
            m_state = State::ChunkSize;
            break;
        case State::Trailers:
            if (!readLine(line, bad)) {
                if (bad)
                    return finish(QStringLiteral("malformed trailer"));
                goto out;
            }
            if (line.isEmpty())
                return finish(QString());
            break;
        }
        line.clear();
    }
out:
    if (m_running && m_received != before)
        emit progress(m_received, m_head.chunked ? -1 : m_head.contentLength);
}

void HttpDownload::headDone()
{
    const int status = m_head.status;
    if (m_inHead) {
        if (status >= 100 && status < 200 && status != 101)
            m_state = State::StatusLine;
        else
            endHead(status != 101 && m_head.keepAlive);
        return;
    }
    if (status >= 100 && status < 200) {
        if (status == 101)
            return finish(QStringLiteral("unexpected protocol switch"));
        m_state = State::StatusLine; // an interim answer; the real one follows
        return;
    }
    if (isRedirect(status) && !m_head.location.isEmpty()) {
        const QUrl next = m_url.resolved(QUrl::fromEncoded(m_head.location, QUrl::StrictMode));
        const QString scheme = next.scheme().toLower();
        if (!next.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
            return finish(QStringLiteral("Unsupported redirect to '%1'")
                              .arg(QString::fromLatin1(m_head.location.left(200))));
        if (m_url.scheme().toLower() == QLatin1String("https") && scheme == QLatin1String("http"))
            return finish(QStringLiteral("Insecure redirect"));
        if (++m_redirects > MaxRedirects)
            return finish(QStringLiteral("Too many redirects"));
        connectTo(next);
        return;
    }
    if (status < 200 || status > 299)
        return finish(QString()); // the status says it all; its page is not kept
    if (status == 204 || status == 205)
        return finish(QString());
    if (m_head.chunked) {
        m_state = State::ChunkSize;
    } else {
        m_state = State::Body;
        m_remaining = m_head.contentLength;
        if (m_remaining == 0)
            return finish(QString());
    }
}

// Reads up to `most` body bytes that have arrived into the block, hashing each piece while it is
// fresh in the cache. The count, or -1 when the file could not be written (the transfer ended).
qint64 HttpDownload::readBody(qint64 most)
{
    qint64 total = 0;
    while (total < most) {
        const qint64 available = m_socket->bytesAvailable();
        if (available <= 0)
            break;
        const qint64 want = std::min({most - total, available, ReadSize, qint64(BlockSize - m_fill)});
        const qint64 n = m_socket->read(m_block.data() + m_fill, want);
        if (n <= 0)
            break;
        m_hash->addData(m_block.constData() + m_fill, n);
        m_fill += n;
        m_received += n;
        total += n;
        if (m_fill == BlockSize && !flushBlock()) {
            finish(QStringLiteral("write failed"));
            return -1;
        }
    }
    return total;
}

bool HttpDownload::flushBlock()
{
    if (m_fill == 0)
        return true;
    if (!m_file) {
        m_fill = 0;
        m_writeFailed = true;
        return false;
    }
    const qint64 n = m_file->write(m_block.constData(), m_fill);
    const bool ok = n == m_fill;
    m_fill = 0;
    if (!ok)
        m_writeFailed = true;
    return ok;
}

void HttpDownload::onSocketEnded()
{
    if (!m_running || !m_socket)
        return;
    // What arrived before the end is taken first: a body without a length ends with the
    // connection, and the last bytes of any other may still wait in the socket.
    onReadyRead();
    if (!m_running || !m_socket)
        return;
    if (m_inHead)
        return endHead(false);
    // The kept connection closed before any answer to the request: it goes on a new one, once.
    if (m_reusing && !m_retried &&
        (m_state == State::Connecting ||
         (m_state == State::StatusLine && m_head.status == 0 && m_socket->bytesAvailable() == 0)))
        return reconnect();
    if (m_state == State::Body && m_head.contentLength < 0)
        return finish(QString());
    if (m_state == State::Body || m_state == State::ChunkData || m_state == State::ChunkSize ||
        m_state == State::ChunkEnd || m_state == State::Trailers) {
        const QString of = m_head.contentLength >= 0 && !m_head.chunked
                               ? QStringLiteral(" of %1").arg(m_head.contentLength)
                               : QString();
        return finish(QStringLiteral("Connection closed after %1%2 bytes").arg(m_received).arg(of));
    }
    finish(m_socket->error() == QAbstractSocket::RemoteHostClosedError || m_state != State::Connecting
               ? QStringLiteral("Connection closed before a complete answer: ") + m_socket->errorString()
               : m_socket->errorString());
}

void HttpDownload::onStallCheck()
{
    if (!m_running || m_sinceData.elapsed() < m_stallTimeoutMs)
        return;
    if (m_inHead)
        return endHead(false); // an unanswered HEAD does not hold up the request
    finish(QStringLiteral("No data for %1 s").arg(m_stallTimeoutMs / 1000.0));
}

void HttpDownload::finish(const QString &error)
{
    if (!m_running)
        return;
    if (m_inHead && !m_aborted) // a malformed answer to the HEAD: the request goes on its own
        return endHead(false);
    m_running = false;
    m_stall.stop();
    m_error = error;
    m_state = State::Done;
    if (!flushBlock() && m_error.isEmpty())
        m_error = QStringLiteral("write failed");
    dropSocket();
    if (m_error.isEmpty() && m_head.status >= 200 && m_head.status < 300)
        emit progress(m_received,
                      m_head.chunked || m_head.contentLength < 0 ? m_received : m_head.contentLength);
    emit finished();
}

void HttpDownload::dropSocket()
{
    if (!m_socket)
        return;
    m_socket->disconnect(this);
    m_socket->abort();
    m_socket->deleteLater();
    m_socket = nullptr;
}
