// The windows of the page bridge and the certificate trust: the password dialog
// (TForm_PWDDlg), the untrusted-server dialog (TForm_UntrustedMSG), the script dialogs' message
// boxes, and the trust image's hint and click. Without a visible display nothing is shown and
// every question is answered with its refusing choice.
#pragma once

#include "client/connection/controller_bridge_peers.h"
#include "client/core/main_controller.h"
#include "client/portal/certificate_trust.h"
#include "client/portal/page_bridge.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QMenu;

class TForm_PWDDlg : public QDialog
{
public:
    explicit TForm_PWDDlg(QWidget *parent = nullptr);
    // OK → true with the entered values.
    bool ask(const QString &description, QString &user, QString &password);

private:
    QLabel *m_description;
    QLineEdit *m_user, *m_password;
};

class TForm_UntrustedMSG : public QDialog
{
public:
    explicit TForm_UntrustedMSG(QWidget *parent = nullptr);
    // 2 for "Connect Insecurely", 1 for "Do Not Connect".
    int ShowMSG(int code, const QString &host, const QString &certFile, const QString &caFile);
    QString VCertFile, VCAFile;

private:
    QLabel *m_description, *m_error;
    QMenu *m_viewMenu;
    QAction *m_server, *m_ca;
};

class BridgeWindows : public QObject, public BridgeDialogs, public TrustDialogs
{
public:
    explicit BridgeWindows(QWidget *parent);
    void Alert(const QString &message) override;
    bool Confirm(const QString &message) override;
    bool PasswordDialog(const QString &description, QString &user, QString &password) override;
    int ShowMSG(int code, const QString &host, const QString &certFile, const QString &caFile) override;
    bool AskYesNo(const QString &text) override;
    void Inform(const QString &text) override;

    // ImgUnsecure: its hint follows the trust, a click asks to remove it.
    void attachTrustImage(QLabel *image, CertificateTrust *trust);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_parent;
    TForm_PWDDlg *m_password;
    TForm_UntrustedMSG *m_untrusted;
    QLabel *m_image = nullptr;
    CertificateTrust *m_trust = nullptr;
};
