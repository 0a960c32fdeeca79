// TFrm_version_control: one request to the maker's update service and what its reply means.
#pragma once

#include "client/update/update_user.h"

#include <QJsonObject>
#include <QNetworkProxy>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;

// The program's own version as the service expects it: four dot-separated numbers.
inline const QString UpdateAppVersion = QStringLiteral("3.9.0.5");
inline const QString UpdateAppName = QStringLiteral("ruvavorir");
// Without a base address (the deployment names none) the service is not set up: nobody is asked.
inline const QString UpdateServiceNotSetUpText =
    QStringLiteral("No update service is set up for this installation. Please ask your administrator.");

inline const QString NoResponseText = QStringLiteral("There was no response from the Updateserver. Please "
                                                     "check your Internet connectivity or local Firewall!");
inline const QString LatestVersionText = QStringLiteral("You already have the latest version.");
inline const QString NewerThanPublishedText =
    QStringLiteral("Your version is newer than every available version. You may use a non public version.");
inline const QString UnrecognizedErrorText =
    QStringLiteral("The Updateserver responded with an unrecognized Error.");
inline const QString ServiceErrorPrefix = QStringLiteral("The Updateserver responded with an Error: ");
inline const QString VersionMismatchText = QStringLiteral("Version mismatch error");

// The fields of a reply that announces a newer version.
struct OfferedVersion {
    QString version, dl_path, descr, checksum;
};

// The update service's requests follow the client's proxy settings: use_proxy "static" goes
// through proxy_name:proxy_port with the proxy credentials, anything else connects directly.
QNetworkProxy UpdateProxyFromSettings(const QString &useProxy, const QString &name, const QString &port,
                                      const QString &user, const QString &password);

// The request's address: "api" below the base with app, appversion and, for a beta, channel.
QUrl UpdateRequestUrl(const QUrl &base, bool beta);

// A version that may go into a file name: numbers separated by single dots.
bool IsSafeVersion(const QString &version);

// The decision on a reply already read (nullopt-like: `valid` false when there was no JSON
// object): the result code, the boxes shown, the offer's fields.
int EvaluateUpdateReply(bool valid, const QJsonObject &reply, bool silent, UpdateUser &user,
                        OfferedVersion &offer);

class TFrm_version_control : public QObject
{
    Q_OBJECT
public:
    TFrm_version_control(UpdateUser *user, QObject *parent = nullptr);
    ~TFrm_version_control() override;

    void setServiceUrl(const QUrl &base) { m_base = base; }
    QUrl serviceUrl() const { return m_base; }
    // Whether a base address with a host is set.
    bool serviceSetUp() const { return m_base.isValid() && !m_base.host().isEmpty(); }
    void setProxy(const QNetworkProxy &proxy);
    // Authorities trusted for the service beside the program's default set.
    void setExtraCaCertificates(const QList<QSslCertificate> &cas) { m_extraCas = cas; }
    // The longest the request may take before it counts as failed.
    void setTimeoutMs(int ms) { m_timeoutMs = ms; }

    // Without a service set up: 0 at once, and unless silent a box that says so.
    int GetRemoteApplicationSoftwareVersion(bool _beta, bool _silent, QString &_version, QString &_dl_path,
                                            QString &_descr, QString &_checksum);

private:
    UpdateUser *m_user;
    QNetworkAccessManager *m_manager;
    QUrl m_base;
    QList<QSslCertificate> m_extraCas;
    int m_timeoutMs = 30000;
};
