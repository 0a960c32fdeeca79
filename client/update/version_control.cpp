/*
 * Asks the update service once whether a newer version exists and turns its JSON reply into a
 * result code and the offer's fields. GetRemoteApplicationSoftwareVersion builds the address,
 * waits in a local event loop and leaves the decision to EvaluateUpdateReply, which also shows the
 * boxes. The codes are 1 for an acceptable offer, 2 for up to date, 3 for newer than published, 0
 * for no usable answer or no service, 5 for another status, 6 for a missing status and -1 for an
 * incomplete or refused offer.
 */
#include "client/update/version_control.h"

#include "common/log_file.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrlQuery>

QNetworkProxy UpdateProxyFromSettings(const QString &useProxy, const QString &name, const QString &port,
                                      const QString &user, const QString &password)
{
    // NoProxy is set explicitly, since a default QNetworkProxy would follow the application's own
    // proxy.
    if (useProxy != QLatin1String("static") || name.trimmed().isEmpty())
        return QNetworkProxy(QNetworkProxy::NoProxy);
    return QNetworkProxy(QNetworkProxy::HttpProxy, name.trimmed(), quint16(port.trimmed().toUInt()), user,
                         password);
}

QUrl UpdateRequestUrl(const QUrl &base, bool beta)
{
    QUrl url = base;
    QString path = url.path();
    // A base path of "/up" or "/up/" gives "/up/api", and an empty one gives "/api". A query in
    // the base is replaced below.
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    url.setPath(path + QStringLiteral("api"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("app"), UpdateAppName);
    query.addQueryItem(QStringLiteral("appversion"), UpdateAppVersion);
    if (beta)
        query.addQueryItem(QStringLiteral("channel"), QStringLiteral("beta"));
    url.setQuery(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return url;
}

bool IsSafeVersion(const QString &version)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9]{1,9}(\\.[0-9]{1,9}){0,7}$"));
    return pattern.match(version).hasMatch();
}

namespace {

// A top-level value as text: strings as they are, numbers and Booleans as written in JSON.
bool fieldText(const QJsonObject &reply, const QString &name, QString &text)
{
    const QJsonValue v = reply.value(name);
    switch (v.type()) {
    case QJsonValue::String:
        text = v.toString();
        return true;
    case QJsonValue::Double: {
        const double d = v.toDouble();
        // toInteger gives 0 for a fraction, so 1.5 fails the comparison and is written as "1.5",
        // while 1.0 becomes "1". A numeric status therefore matches the same texts as a quoted
        // one.
        const qint64 i = v.toInteger();
        text = double(i) == d ? QString::number(i) : QString::number(d);
        return true;
    }
    case QJsonValue::Bool:
        text = v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        return true;
    // A null field counts as present but empty; only an absent one returns false and leaves text
    // alone.
    case QJsonValue::Null:
        text.clear();
        return true;
    case QJsonValue::Array:
    case QJsonValue::Object:
        text = QString::fromUtf8(QJsonDocument::fromVariant(v.toVariant()).toJson(QJsonDocument::Compact));
        return true;
    case QJsonValue::Undefined:
        break;
    }
    return false;
}

bool isWebAddress(const QString &text)
{
    // Strict parsing refuses malformed addresses instead of repairing them. A relative address
    // fails for want of a host and scheme.
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty() &&
           (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
}

} // namespace

// silent suppresses the boxes for 0, 2 and 3 only; a missing status and a service error are shown
// regardless, and -1 has no box here. The offer may be partly filled when the result is -1, so its
// fields count only with 1.
int EvaluateUpdateReply(bool valid, const QJsonObject &reply, bool silent, UpdateUser &user,
                        OfferedVersion &offer)
{
    if (!valid) {
        if (!silent)
            user.ErrorBox(NoResponseText);
        return 0;
    }
    QString status;
    if (!fieldText(reply, QStringLiteral("status"), status)) {
        user.ErrorBox(NoResponseText);
        return 6;
    }
    if (status == QLatin1String("1")) {
        if (!fieldText(reply, QStringLiteral("newappversion"), offer.version) ||
            !fieldText(reply, QStringLiteral("dl_path"), offer.dl_path) ||
            !fieldText(reply, QStringLiteral("changelog_link"), offer.descr) ||
            !fieldText(reply, QStringLiteral("checksum"), offer.checksum))
            return -1;
        // The version becomes part of a file name and the address is fetched: anything else is
        // refused like an incomplete reply.
        if (!IsSafeVersion(offer.version) || !isWebAddress(offer.dl_path)) {
            // Both texts come from the service, so they are cut to keep the log entry short.
            LogAdd(QStringLiteral("Update: refused offer (version '%1', address '%2')")
                       .arg(offer.version.left(64), offer.dl_path.left(256)));
            return -1;
        }
        return 1;
    }
    if (status == QLatin1String("0")) {
        if (!silent)
            user.InformationBox(LatestVersionText);
        return 2;
    }
    if (status == QLatin1String("-1")) {
        if (!silent)
            user.InformationBox(NewerThanPublishedText);
        return 3;
    }
    QString msg;
    // An empty message and VersionMismatchText show no box, yet the result is still 5.
    if (!fieldText(reply, QStringLiteral("msg"), msg))
        user.ErrorBox(UnrecognizedErrorText);
    else if (!msg.isEmpty() && msg != VersionMismatchText)
        user.ErrorBox(ServiceErrorPrefix + msg);
    return 5;
}

TFrm_version_control::TFrm_version_control(UpdateUser *user, QObject *parent)
    : QObject(parent)
    , m_user(user)
    , m_manager(new QNetworkAccessManager(this))
{
    // Connects directly until setProxy is called, whatever proxy the application uses elsewhere.
    m_manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

TFrm_version_control::~TFrm_version_control() = default;

void TFrm_version_control::setProxy(const QNetworkProxy &proxy)
{
    m_manager->setProxy(proxy);
}

int TFrm_version_control::GetRemoteApplicationSoftwareVersion(bool _beta, bool _silent, QString &_version,
                                                              QString &_dl_path, QString &_descr,
                                                              QString &_checksum)
{
    if (!serviceSetUp()) {
        LogAdd(QStringLiteral("Update: no update service is set up (application.inc, [SYSTEM] UpdateServiceURL)"));
        if (!_silent)
            m_user->InformationBox(UpdateServiceNotSetUpText);
        // Clears the caller's strings, so that values from an earlier check are not taken for an
        // offer.
        _version.clear();
        _dl_path.clear();
        _descr.clear();
        _checksum.clear();
        return 0;
    }
    QNetworkRequest request(UpdateRequestUrl(m_base, _beta));
    request.setRawHeader("Accept", "application/json, text/plain; q=0.9, text/html;q=0.8,");
    request.setRawHeader("Accept-Charset", "UTF-8, *;q=0.8");
    // Redirects are followed, but not from https down to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(m_timeoutMs);
    if (!m_extraCas.isEmpty()) {
        // Starts from the default configuration so that the extra authorities add to the usual
        // ones instead of replacing them.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(m_extraCas);
        request.setSslConfiguration(tls);
    }

    // The request blocks the caller until it has ended, with the events running.
    QNetworkReply *reply = m_manager->get(request);
    QEventLoop loop;
    // The transfer timeout above restarts whenever data moves, so a trickling reply could outlast
    // it. This timer limits the whole wait: with 30000 ms it fires after 31 seconds. Its abort
    // makes the reply emit finished, which ends the loop.
    QTimer bound;
    bound.setSingleShot(true);
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    connect(&bound, &QTimer::timeout, reply, &QNetworkReply::abort);
    bound.start(m_timeoutMs + 1000);
    // A reply that has already finished would not emit the signal again, and the loop would hang.
    // Holding back user input keeps clicks from starting another check during the wait.
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    bound.stop();

    bool valid = false;
    QJsonObject object;
    // Without any HTTP answer the attribute is empty and gives 0, which fails the range test and
    // appears in the log.
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() == QNetworkReply::NoError && httpStatus >= 200 && httpStatus < 300) {
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll(), &parseError);
        // Valid JSON that is not an object, such as an array, counts as no reply.
        valid = parseError.error == QJsonParseError::NoError && doc.isObject();
        object = doc.object();
    }
    if (!valid)
        LogAdd(QStringLiteral("Update: no valid reply from %1: HTTP %2, %3")
                   .arg(m_base.host())
                   .arg(httpStatus)
                   .arg(reply->errorString()));
    // Deleted only after the log entry has read its error text, and through the event loop, as Qt
    // asks for replies.
    reply->deleteLater();

    OfferedVersion offer;
    const int result = EvaluateUpdateReply(valid, object, _silent, *m_user, offer);
    // Copied whatever the result; the caller should rely on them only when it is 1.
    _version = offer.version;
    _dl_path = offer.dl_path;
    _descr = offer.descr;
    _checksum = offer.checksum;
    return result;
}
