// The connector's requests to the portal through the tunnel: plain HTTP GETs of getinfo.php and
// setinfo.php whose text replies carry "CODE:DATA".
#include "client/vpn/connect_trace.h"
#include "client/vpn/event_wait.h"
#include "client/vpn/orvane_info.h"
#include "client/vpn/ovpn_connector.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

namespace {
constexpr int OrvaneTimeoutMs = 5000;

// The body as a list of lines (CR LF, LF or a lone CR end a line), each joined again with CR LF.
QString asCrLfLines(const QString &body)
{
    QString out;
    qsizetype from = 0;
    const qsizetype n = body.size();
    while (from < n) {
        qsizetype end = from;
        while (end < n && body[end] != QLatin1Char('\r') && body[end] != QLatin1Char('\n'))
            ++end;
        out += body.mid(from, end - from) + QStringLiteral("\r\n");
        if (end < n && body[end] == QLatin1Char('\r') && end + 1 < n && body[end + 1] == QLatin1Char('\n'))
            ++end;
        from = end + 1;
    }
    return out;
}
} // namespace

bool TForm_ovpn_connector::Send2Orvane(const QString &_cmd, QString &_ret)
{
    _ret.clear();
    if (!HttpOrvane) {
        HttpOrvane = new QNetworkAccessManager(this);
        // The portal is inside the tunnel: neither the browser's application proxy nor any
        // system proxy may carry these requests.
        HttpOrvane->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    }
    QString cmd = _cmd;
    cmd.replace(QLatin1Char(' '), QStringLiteral("%20"));
    QNetworkRequest request(QUrl(m_orvaneBaseUrl + cmd, QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Mozilla/4.0 (compatible; ICS)"));
    request.setRawHeader("Accept", "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*");
    request.setRawHeader("Accept-Language", "en, de");
    request.setRawHeader("Connection", "Keep-Alive");
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    request.setTransferTimeout(OrvaneTimeoutMs);

    ConnectTrace(QStringLiteral("portal request ") + cmd);
    QPointer<QNetworkReply> reply = HttpOrvane->get(request);
    bool finished = false;
    QObject waiter; // ends the connection with this call, even for a reply that ends later
    connect(reply, &QNetworkReply::finished, &waiter, [&finished] { finished = true; });
    // The transfer time-out ends the reply; the outer bound only guards against a reply that
    // never reports its end.
    WaitProcessingEvents([&finished] { return finished; }, OrvaneTimeoutMs + 1000);
    if (!finished) {
        reply->abort();
        reply->deleteLater();
        memo(QStringLiteral("Orvane Command Exception"));
        return false;
    }
    const bool failed = reply->error() != QNetworkReply::NoError;
    ConnectTrace(QStringLiteral("portal reply ") + cmd);
    const QString contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString();
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    if (failed) {
        memo(QStringLiteral("Orvane Command Exception"));
        return false;
    }
    if (!contentType.startsWith(QLatin1String("text/"), Qt::CaseInsensitive))
        return false;
    _ret = asCrLfLines(QString::fromUtf8(body));
    return true;
}

namespace {
int envelope(bool sent, const QString &text, QString &_ret)
{
    if (!sent) {
        _ret.clear();
        return -255;
    }
    return OrvaneReplyCode(text, _ret);
}
} // namespace

int TForm_ovpn_connector::GetInfoOrvane(const QString &_user, QString &_ret)
{
    QString text;
    const bool sent =
        Send2Orvane(QStringLiteral("getinfo.php?user=") + _user + QStringLiteral("&extrainfo=1"), text);
    return envelope(sent, text, _ret);
}

int TForm_ovpn_connector::GetDeviceInfoOrvane(const QString &_user, QString &_ret)
{
    QString text;
    const bool sent =
        Send2Orvane(QStringLiteral("getinfo.php?user=") + _user + QStringLiteral("&info=device"), text);
    return envelope(sent, text, _ret);
}

int TForm_ovpn_connector::GetLANRoutesInfoOrvane(const QString &_user, QString &_ret)
{
    QString text;
    const bool sent = Send2Orvane(
        QStringLiteral("getinfo.php?user=") + _user + QStringLiteral("&info=device_lanroutes"), text);
    return envelope(sent, text, _ret);
}

int TForm_ovpn_connector::GetDeviceUSBInfoOrvane(const QString &_user, QString &_ret)
{
    QString text;
    const bool sent =
        Send2Orvane(QStringLiteral("getinfo.php?user=") + _user + QStringLiteral("&info=device_usb"), text);
    return envelope(sent, text, _ret);
}

int TForm_ovpn_connector::SetInfoOrvane(const QString &_user, const QString &_os, const QString &_version)
{
    QString text, data;
    const bool sent = Send2Orvane(QStringLiteral("setinfo.php?user=") + _user + QStringLiteral("&version=") +
                                      _version + QStringLiteral("&os=") + _os,
                                  text);
    return envelope(sent, text, data);
}
