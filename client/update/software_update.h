// The main window's update check: CheckForSWUpdates (check, offer, download, install) and the
// menu entry's CheckUpdatesClick (release first, then beta).
#pragma once

#include "client/update/download.h"
#include "client/update/update_user.h"
#include "client/update/version_control.h"

#include <QObject>

inline const QString BetaBanner = QStringLiteral("***** BETA VERSION AVAILABLE *****");
inline const QString InstallNowText = QStringLiteral(
    "The Program is downloaded. Do you want to install it now? (Your current Application will be closed!)");
inline const QString InstallLaterPrefix =
    QStringLiteral("For later Installation, you'll find the Software here: ");

// The "New Version" question, with the change-notes link when showChangelogLink.
QString NewVersionQuestion(bool beta, const QString &version, const QString &descr, bool showChangelogLink);
// updates folder + "/" + version + ".setup_" + program name + ".deb"
QString InstallerFileName(const QString &updatesFolder, const QString &version, const QString &programName);

struct tGlobal;

// The certificates of UpdateServiceCAFile (PEM); none when it is empty or unreadable (logged).
QList<QSslCertificate> UpdateServiceAuthorities(const QString &caFile);

// The installer as it is about to be handed on: a regular file of this user (no link, one name) in
// a folder only this user can change, whose SHA-256 (hex) is `checksum`. Read again right before the
// hand-over, so that bytes changed since the download was checked are never installed.
bool InstallerStillVerified(const QString &file, const QString &checksum);
inline const QString InstallerChangedText = QStringLiteral(
    "The downloaded file was changed after it was checked and is not installed. Please check for updates again.");

class SoftwareUpdate : public QObject
{
    Q_OBJECT
public:
    SoftwareUpdate(UpdateUser *user, TFrm_version_control *versionControl, TFrm_Download *download,
                   QObject *parent = nullptr);

    // The service address (UpdateServiceURL; none when empty: not set up), the proxy, the
    // authorities of UpdateServiceCAFile, the technician's own updates folder (UpdatesFolder())
    // and ShowChangelogLink.
    void ApplySettings(const tGlobal &settings, const QString &programName);
    void setUpdatesFolder(const QString &folder) { m_updatesFolder = folder; }
    void setProgramName(const QString &name) { m_programName = name; }
    void setShowChangelogLink(bool show) { m_showChangelogLink = show; }

    int CheckForSWUpdates(bool _beta, bool _silent);
    // Started by hand: a box always says how it ended, also when the service is not set up or
    // does not answer.
    void CheckUpdatesClick();

signals:
    // The installer was handed over: the program ends through its normal close.
    void closeMainWindow();

private:
    UpdateUser *m_user;
    TFrm_version_control *m_versionControl;
    TFrm_Download *m_download;
    QString m_updatesFolder, m_programName;
    bool m_showChangelogLink = true;
};
