// A small HTTPS portal on 127.0.0.1 for the end-to-end test and the start-up benchmark: it
// serves a portal start page with the login form, answers the posted form, and records every
// request. Also the private authority and server certificate it presents.
#pragma once

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpSocket>

#include <algorithm>

// Runs in the test's own event loop: a listening socket hands each connection to a lambda that
// gathers bytes until one request is whole, appends it to a public list and answers by path and
// method. The certificate helper comes first, since its TLS configuration is what the portal
// listens with and its key hash is what the browser must be started with. Tests then judge the
// client by the recorded requests.
constexpr quint16 PortalPort = 1194; // `port` index 0

struct Request {
    QByteArray method, path, userAgent, body;
};

// The portal's start page: a login form like the portal's, and a SetEnvironment that copies what
// the client tells it into the form, so the posted body shows it.
inline const QByteArray StartPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>Portal</title>
<script>function SetEnvironment(n, v) { var f = document.forms.login; if (f && f['env_' + n]) f['env_' + n].value = v; }</script>
</head><body><form name="login" method="post" action="/portal/index.php">
<input type="hidden" name="task" value="login"><input name="username"><input type="password" name="passwd">
<input type="hidden" name="w2gDevice" value="0"><input type="hidden" name="option" value="com_user">
<input type="hidden" name="env_version" value=""><input type="hidden" name="env_name" value="">
</form></body></html>)";

class HttpsPortal : public QObject
{
public:
    // Filled in the order requests become complete; a partial request is not listed.
    QList<Request> requests;

    bool listen(const QSslConfiguration &tls)
    {
        // Set before listening, so that the first connection already finds the certificate and
        // key.
        m_server.setSslConfiguration(tls);
        // One signal may stand for several queued connections, so the loop empties the queue.
        connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                serve(socket);
        });
        // The port is fixed, so this returns false while another process holds it on the loopback
        // address.
        return m_server.listen(QHostAddress::LocalHost, PortalPort);
    }
    int posts() const
    {
        return int(std::count_if(requests.begin(), requests.end(),
                                 [](const Request &r) { return r.method == "POST"; }));
    }

private:
    void serve(QTcpSocket *socket)
    {
        // Lives as long as the connection: the disconnected handler frees it, and both lambdas
        // share it because a request may arrive in several reads.
        auto *buffer = new QByteArray;
        connect(socket, &QTcpSocket::disconnected, socket, [socket, buffer] {
            delete buffer;
            socket->deleteLater();
        });
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            if (buffer->size() > 65536) {
                // abort() emits disconnected at once, which deletes the buffer, so nothing may
                // touch it afterwards.
                socket->abort();
                return;
            }
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QList<QByteArray> lines = buffer->left(end).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            Request r;
            r.method = first.value(0);
            r.path = first.value(1);
            qsizetype length = 0;
            // Splitting at the line feed leaves a carriage return on each line, which trimmed()
            // removes. Names are compared in lower case, but the value is cut from the original
            // line, after the 15 or 11 characters of the name and colon.
            for (const QByteArray &line : lines) {
                const QByteArray l = line.trimmed();
                if (l.toLower().startsWith("content-length:"))
                    length = l.mid(15).trimmed().toLongLong();
                if (l.toLower().startsWith("user-agent:"))
                    r.userAgent = l.mid(11).trimmed();
            }
            // With the blank line found at 200 and a length of 50, the request is whole at 254
            // bytes. Until then nothing is consumed, and the next read parses the headers again.
            if (buffer->size() < end + 4 + length)
                return;
            r.body = buffer->mid(end + 4, length);
            buffer->remove(0, end + 4 + length);
            requests << r;
            QByteArray status = "200 OK";
            QByteArray content = "<html><body><p>Logged in</p></body></html>";
            if (r.path.startsWith("/portal/index.php") && r.method == "GET")
                content = StartPage;
            else if (!r.path.startsWith("/portal/index.php"))
                status = "404 Not Found";
            socket->write("HTTP/1.1 " + status +
                          "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                          QByteArray::number(content.size()) + "\r\nConnection: close\r\n\r\n" + content);
            // Closes once the written answer has gone out, matching the Connection: close header.
            // It stays last because disconnecting frees the buffer.
            socket->disconnectFromHost();
        });
    }
    QSslServer m_server;
};

inline bool RunTool(const QString &program, const QStringList &arguments, const QString &dir = QString())
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(program, arguments);
    // False when the program cannot start, runs past 20 seconds, crashes or exits with a nonzero
    // code.
    return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A private authority and a server certificate for 127.0.0.1 signed by it, made with openssl in
// dir. spkiHash: the base64 SHA-256 of the authority's key, for the engine's trust flag.
inline bool MakePortalCertificates(const QString &dir, QSslConfiguration &tls, QByteArray &spkiHash)
{
    if (!RunTool("openssl",
                 {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                  "/CN=Velmora Test CA", "-keyout", "ca.key", "-out", "ca.crt"},
                 dir) ||
        !RunTool("openssl",
                 {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key",
                  "-out", "server.csr"},
                 dir))
        return false;
    QFile ext(dir + "/ext.cnf");
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    // Browsers match an address against the subjectAltName, not the common name, so the IP entry
    // is needed.
    ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    ext.close();
    if (!RunTool("openssl",
                 {"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                  "-days", "2", "-extfile", "ext.cnf", "-out", "server.crt"},
                 dir))
        return false;
    const QList<QSslCertificate> server = QSslCertificate::fromPath(dir + "/server.crt");
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(dir + "/ca.crt");
    QFile keyFile(dir + "/server.key");
    // fromPath() gives an empty list for a missing or unreadable file, so the sizes are checked
    // before first() is used.
    if (server.size() != 1 || ca.size() != 1 || !keyFile.open(QIODevice::ReadOnly))
        return false;
    tls = QSslConfiguration::defaultConfiguration();
    // The authority is sent along with the server certificate because spkiHash names the
    // authority's key, which the browser has to find in the presented chain.
    tls.setLocalCertificateChain({server.first(), ca.first()});
    tls.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa));
    spkiHash =
        QCryptographicHash::hash(ca.first().publicKey().toDer(), QCryptographicHash::Sha256).toBase64();
    return true;
}
