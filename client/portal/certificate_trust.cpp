/*
 * Decides whether a page is loaded although the engine refused its certificate, and keeps that
 * decision. A certificate and issuer text equal to the pair in GlobalSettings is accepted at once.
 * Otherwise both texts are written to viewing files and the user is asked through TrustDialogs. A
 * yes is stored both in GlobalSettings and in the selected ServerList entry and written out with
 * WriteParameters; a no raises a flag that the controller's tick turns into an error page.
 * ImgUnsecureClick undoes the stored part in the same two places.
 */
#include "client/portal/certificate_trust.h"

#include "client/core/main_controller.h"
#include "client/core/parameters.h"
#include "common/log_file.h"
#include "platform/folders/folders.h"

#include <QDir>
#include <QFile>
#include <QUrl>

namespace {
// The viewing file holds text, or is removed when there is none; a file that cannot be
// written leaves the dialog's menu item disabled.
void WriteOrRemove(const QString &path, const QString &text)
{
    // Removing the file keeps a certificate from an earlier error from being shown as the present
    // one.
    if (text.isEmpty()) {
        QFile::remove(path);
        return;
    }
    QFile f(path);
    // Latin-1 gives one byte for each character, so the count of bytes written must equal
    // text.size(). A smaller count means a partial write, and the file is removed rather than left
    // with half a certificate.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text.toLatin1()) != text.size()) {
        // Closed before the removal because Windows does not delete a file that is still open.
        f.close();
        QFile::remove(path);
    }
}
} // namespace

QString CertificateErrorText(int code)
{
    switch (code) {
    case -200:
        return QStringLiteral(
            "The server responded with a certificate whose common name did not match the host name.");
    case -201:
        return QStringLiteral(
            "The server responded with a certificate that, by our clock, appears to either not "
            "yet be valid or to have expired.");
    case -202:
        return QStringLiteral(
            "The server responded with a certificate that is signed by an authority we don't trust.");
    case -203:
        return QStringLiteral(
            "The server responded with a certificate that contains errors. This error is not "
            "recoverable.");
    case -204:
        return QStringLiteral(
            "The certificate has no mechanism for determining if it is revoked. In effect, this "
            "certificate cannot be revoked.");
    case -205:
        return QStringLiteral(
            "Revocation information for the security certificate for this site is not available.");
    case -206:
        return QStringLiteral("The server responded with a certificate has been revoked.");
    case -207:
        return QStringLiteral("The server responded with a certificate that is invalid. This error is not "
                              "recoverable.");
    case -208:
        return QStringLiteral("The server responded with a certificate that is signed using a weak signature "
                              "algorithm.");
    case -209:
        return QStringLiteral("The server responded with a certificate that is conform with DNS.");
    case -210:
        return QStringLiteral("The host name specified in the certificate is not unique.");
    case -211:
        return QStringLiteral(
            "The server responded with a certificate that contains a weak key (e.g. a too-small "
            "RSA key).");
    default:
        // A code outside the list keeps its number in the text, so -250 gives "Unknown Error :
        // -250".
        return QStringLiteral("Unknown Error : ") + QString::number(code);
    }
}

CertificateTrust::CertificateTrust(TForm_Main &main, TrustDialogs *dialogs, QObject *parent)
    : QObject(parent)
    , m_main(main)
    , m_dialogs(dialogs)
{
}

// The viewing copies are the technician's own: in the data directory of an installation for all
// users another account could put a link there (the write would go to a file of its choosing) or
// swap the copy he is shown for another certificate.
QString CertificateTrust::serverCertFile() const
{
    const QString dir = PrivateUserDirectory(UserFolder::Cache);
    // Without a private directory the path stays empty; adding the name anyway would give
    // "/server.crt" in the root of the file system.
    return dir.isEmpty() ? QString() : dir + QStringLiteral("/server.crt");
}

QString CertificateTrust::caCertFile() const
{
    const QString dir = PrivateUserDirectory(UserFolder::Cache);
    return dir.isEmpty() ? QString() : dir + QStringLiteral("/ca.crt");
}

bool CertificateTrust::CertificateError(const CertificateErrorInfo &info)
{
    // The slot is -1 when no entry matches the selection. The decision is then kept in
    // GlobalSettings alone, and entry stays null.
    const int slot = m_main.GetSelectedServerIndex();
    tServer *entry = slot < 0 ? nullptr : &ServerList[slot];
    bool allow = false;
    // Only a certificate that was stored can match: with nothing stored and no certificate
    // from the engine, the two empty texts would otherwise match and accept without asking.
    if (!info.serverPem.isEmpty() && GlobalSettings.vpnServercertificate == info.serverPem &&
        GlobalSettings.vpnServerca_cert == info.issuerPem) {
        if (entry)
            entry->unsecure = true;
        allow = true;
    } else {
        WriteOrRemove(serverCertFile(), info.serverPem);
        WriteOrRemove(caCertFile(), info.issuerPem);
        // The dialog names the host from the address; an address without one falls back to the
        // configured service name.
        QString host = QUrl(info.url).host();
        if (host.isEmpty())
            host = GlobalSettings.ServiceName;
        // With no dialogs set the answer is 1, the same as "Do Not Connect", so nothing is
        // accepted without a user.
        const int result =
            m_dialogs ? m_dialogs->ShowMSG(info.code, host, serverCertFile(), caCertFile()) : 1;
        // Only 2 accepts; a closed dialog or another return value counts as a refusal.
        if (result == 2) {
            GlobalSettings.vpnServercertificate = info.serverPem;
            GlobalSettings.vpnServerca_cert = info.issuerPem;
            if (entry) {
                entry->certificate = info.serverPem;
                entry->ca_cert = info.issuerPem;
                entry->unsecure = true;
            }
            WriteParameters();
            allow = true;
        } else {
            // The error page is not loaded inside the engine's event. DeferredPageActions sees the
            // flag on a later tick and loads it then.
            m_main.LoadV2CertErrorPageFlag = true;
        }
    }
    LogAdd(QStringLiteral("BROWSER: [CertificateError], Error = ") + QString::number(info.code) +
           QStringLiteral(", URL = ") + info.url +
           (allow ? QStringLiteral(", accepted") : QStringLiteral(", refused")));
    if (allow) {
        // The general switch of the two icons comes first, then the hint with subject and issuer
        // for the unsecure one.
        emit m_main.secureImages(false, true);
        emit unsecureImage(info.subjectName + QStringLiteral("\r\n") + info.issuerName);
    }
    return allow;
}

void CertificateTrust::ImgUnsecureClick()
{
    // The test for missing dialogs also covers the Inform call at the end, which uses the pointer
    // without asking again.
    if (!m_dialogs || !m_dialogs->AskYesNo(QStringLiteral(
                          "This icon indicates that you are trusting an unsecure server. Would "
                          "you like to delete your trust in this server?")))
        return;
    // Both copies must go: SetGlobalFromSelectedServer copies the entry's texts back into
    // GlobalSettings, so a text left in the entry would bring the trust back at the next
    // selection.
    GlobalSettings.vpnServercertificate.clear();
    GlobalSettings.vpnServerca_cert.clear();
    const int slot = m_main.GetSelectedServerIndex();
    if (slot >= 0) {
        ServerList[slot].certificate.clear();
        ServerList[slot].ca_cert.clear();
    }
    WriteParameters();
    m_dialogs->Inform(QStringLiteral("You have deleted the trust cache for this server. Please restart your "
                                     "program to make the changes valid."));
}
