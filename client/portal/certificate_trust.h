// Trust in a portal server's certificate that the engine refuses: the user's decision, the
// certificate and its issuer chain pinned to the selected server entry, and the removal of that
// trust. The dialogs are reached through TrustDialogs so the logic runs without windows.
#pragma once

#include "client/portal/browser.h"

#include <QObject>
#include <QString>

class TForm_Main;

// The text of the dialog's error line for the engine's certificate error code.
QString CertificateErrorText(int code);

class TrustDialogs
{
public:
    virtual ~TrustDialogs() = default;
    // TForm_UntrustedMSG.ShowMSG: 2 for "Connect Insecurely", 1 for "Do Not Connect".
    virtual int ShowMSG(int code, const QString &host, const QString &certFile, const QString &caFile) = 0;
    virtual bool AskYesNo(const QString &text) = 0;
    virtual void Inform(const QString &text) = 0;
};

class CertificateTrust : public QObject
{
    Q_OBJECT
public:
    CertificateTrust(TForm_Main &main, TrustDialogs *dialogs, QObject *parent = nullptr);
    void setDialogs(TrustDialogs *dialogs) { m_dialogs = dialogs; }

    // The certificate error event: true accepts the certificate for this load.
    bool CertificateError(const CertificateErrorInfo &info);
    // ImgUnsecure clicked: asks, then forgets the selected entry's stored certificate.
    void ImgUnsecureClick();

    QString serverCertFile() const;
    QString caCertFile() const;

signals:
    // ImgUnsecure shown (ImgSecure hidden) with this hint: subject CR LF issuer.
    void unsecureImage(const QString &hint);

private:
    TForm_Main &m_main;
    TrustDialogs *m_dialogs;
};
