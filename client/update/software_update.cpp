/*
 * Takes an update from the check to the hand-over of the installer. SoftwareUpdate gets an offer
 * from the version control, puts it to the user, downloads the package, checks the file again and
 * opens it with the desktop's handler. The folder, program name, proxy and authorities have to be
 * set before a check, normally through ApplySettings. A check blocks its caller while events run.
 * Its result is 10 after a confirmed hand-over, 11 when installation is put off, 1 when an offer
 * was not carried through, and otherwise the version control's code.
 */
#include "client/update/software_update.h"

#include "client/core/parameters.h"
#include "client/core/settings_types.h"
#include "client/update/sha256.h"
#include "common/log_file.h"

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QString NewVersionQuestion(bool beta, const QString &version, const QString &descr, bool showChangelogLink)
{
    const QString crlf = QStringLiteral("\r\n");
    const QString offer = QStringLiteral("There is a newer Version (") + version +
                          QStringLiteral(") available. Would you like to download it?");
    QString text = beta ? BetaBanner + crlf + QLatin1Char(' ') + offer : offer;
    // The address comes from the update service: escaped, so that it can only ever be a link's text
    // and target, never markup of its own in the rich-text question.
    const QString link = descr.toHtmlEscaped();
    if (showChangelogLink)
        text += crlf.repeated(beta ? 3 : 2) + QStringLiteral("<A href=\"") + link + QStringLiteral("\">") +
                QStringLiteral("Information: ") + link + QStringLiteral("</A>");
    return text;
}

// Folder "/u", version "4.0" and name "app" give "/u/4.0.setup_app.deb". The version goes in as it
// stands, so it must have passed IsSafeVersion, as EvaluateUpdateReply sees to.
QString InstallerFileName(const QString &updatesFolder, const QString &version, const QString &programName)
{
    return updatesFolder + QLatin1Char('/') + version + QStringLiteral(".setup_") + programName +
           QStringLiteral(".deb");
}

QList<QSslCertificate> UpdateServiceAuthorities(const QString &caFile)
{
    // An unset option is normal and returns before the log entry below.
    if (caFile.trimmed().isEmpty())
        return {};
    const QList<QSslCertificate> cas = QSslCertificate::fromPath(caFile.trimmed(), QSsl::Pem);
    if (cas.isEmpty())
        LogAdd(
            QStringLiteral("Update: no certificate in UpdateServiceCAFile %1; the system's authorities alone")
                .arg(caFile));
    return cas;
}

bool InstallerStillVerified(const QString &file, const QString &checksum)
{
    // The file checks and the hash share this descriptor, so they see the same file even if the
    // name is replaced meanwhile. O_NOFOLLOW makes a symbolic link fail, and O_NONBLOCK keeps a
    // FIFO from blocking the open before S_ISREG refuses it.
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The file and the folder it lies in are this user's, and nobody else may change that folder.
    struct stat st {}, folder {};
    // One link means that no second name leads to the same bytes. The folder must not be writable
    // by group or others: mode 0755 passes, 0775 does not. lstat makes a folder that is itself a
    // link fail S_ISDIR.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
              (st.st_mode & S_IWOTH) == 0 &&
              ::lstat(QFile::encodeName(QFileInfo(file).absolutePath()).constData(), &folder) == 0 &&
              S_ISDIR(folder.st_mode) && folder.st_uid == ::geteuid() && (folder.st_mode & 022) == 0;
    Sha256 hash;
    char buffer[1 << 16];
    // Skipped when a check above failed. An interrupted read is repeated, a real error clears ok,
    // and 0 bytes mark the end of the file.
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        hash.addData(buffer, n);
    }
    ::close(fd);
    // An empty checksum counts as failure. The expected value is lower-cased because hexResult
    // gives lower-case digits.
    return ok && !checksum.trimmed().isEmpty() &&
           QString::fromLatin1(hash.hexResult()) == checksum.trimmed().toLower();
}

// The three pointers are used without a null check and are not deleted here, so their objects have
// to outlive this one.
SoftwareUpdate::SoftwareUpdate(UpdateUser *user, TFrm_version_control *versionControl,
                               TFrm_Download *download, QObject *parent)
    : QObject(parent)
    , m_user(user)
    , m_versionControl(versionControl)
    , m_download(download)
{
}

void SoftwareUpdate::ApplySettings(const tGlobal &settings, const QString &programName)
{
    const QString url = settings.UpdateServiceURL.trimmed();
    // An empty address becomes an empty QUrl, which serviceSetUp reports as not set up.
    m_versionControl->setServiceUrl(url.isEmpty() ? QUrl() : QUrl(url));
    const QNetworkProxy proxy =
        UpdateProxyFromSettings(settings.use_proxy, settings.proxy_name, settings.proxy_port,
                                settings.proxy_username, settings.proxy_password);
    m_versionControl->setProxy(proxy);
    m_download->setProxy(proxy);
    const QList<QSslCertificate> cas = UpdateServiceAuthorities(settings.UpdateServiceCAFile);
    m_versionControl->setExtraCaCertificates(cas);
    m_download->setExtraCaCertificates(cas);
    m_updatesFolder = UpdatesFolder();
    m_programName = programName;
    m_showChangelogLink = settings.ShowChangelogLink;
}

int SoftwareUpdate::CheckForSWUpdates(bool _beta, bool _silent)
{
    QString version, dl_path, descr, checksum;
    const int r = m_versionControl->GetRemoteApplicationSoftwareVersion(_beta, _silent, version, dl_path,
                                                                        descr, checksum);
    if (r != 1)
        return r;
    if (!m_user->NewVersionMessageBox(NewVersionQuestion(_beta, version, descr, m_showChangelogLink)))
        return 1;

    const QString file = InstallerFileName(m_updatesFolder, version, m_programName);
    // Set before the transfer starts, so that the download has the checksum of this offer and not
    // of an earlier one.
    m_download->setExpectedChecksum(checksum);
    m_download->Download(dl_path, QString(), QString(), file, false);
    // The wait runs the events until the window is closed and the transfer has ended.
    QEventLoop loop;
    // A result of -1 means still running. Connecting before the test below, and entering the loop
    // only while the result is -1, covers a download that ends inside Download(): its signal would
    // come too early to quit the loop. The loop is also the context object, so the connection ends
    // with it.
    connect(m_download, &TFrm_Download::resultChanged, &loop, [&] {
        if (m_download->GetDownloadResult() != -1)
            loop.quit();
    });
    if (m_download->GetDownloadResult() == -1)
        loop.exec();
    const int result = m_download->GetDownloadResult();
    LogAdd(QStringLiteral("Update: download result %1 for %2").arg(result).arg(file));
    if (!QFileInfo::exists(file) || result != 1)
        return 1;

    if (m_user->ConfirmBox(InstallNowText)) {
        // Checked after the answer, because the question may stay open for long and the file could
        // change in that time.
        if (!InstallerStillVerified(file, checksum)) {
            LogAdd(QStringLiteral("Update: %1 no longer matches its checksum; not handed on").arg(file));
            m_user->ErrorBox(InstallerChangedText);
            return 1;
        }
        // The program is asked to close only if the handler started; the result is 10 either way.
        if (m_user->OpenWithDefaultHandler(file))
            emit closeMainWindow();
        return 10;
    }
    m_user->InformationBox(InstallLaterPrefix + file);
    return 11;
}

void SoftwareUpdate::CheckUpdatesClick()
{
    if (!m_versionControl->serviceSetUp()) {
        m_user->InformationBox(UpdateServiceNotSetUpText);
        return;
    }
    const int r = CheckForSWUpdates(false, true);
    if (r == 0) {
        // The release check is silent so that a current release leads on to the beta check;
        // a service that does not answer is still said to the person who asked.
        m_user->ErrorBox(NoResponseText);
        return;
    }
    // Both codes mean that no newer release exists, so the beta channel is asked, this time with
    // its boxes shown. After a release offer (1, 10 or 11) no beta check follows.
    if (r == 2 || r == 3) {
        const int r2 = CheckForSWUpdates(true, false);
        if (r2 < 1)
            m_user->InformationBox(LatestVersionText);
    }
}
