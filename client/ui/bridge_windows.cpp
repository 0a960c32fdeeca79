/*
 * Puts questions from the page bridge and the certificate trust to the user and hands back the
 * answers. BridgeWindows checks InteractiveDisplay() before opening a window; the boxes and
 * dialogs then block the caller in their own event loop until they are closed. The password and
 * certificate dialogs are built once and refilled for each question, so their fields hold the
 * state of the latest call. The trust image works the other way round: an event filter turns
 * clicks on a plain label into calls on the trust.
 */
#include "client/ui/bridge_windows.h"

#include "client/ui/display.h"

#include <QCursor>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFile>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdio>

TForm_PWDDlg::TForm_PWDDlg(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Authentication required"));
    auto *layout = new QVBoxLayout(this);
    m_description = new QLabel(this);
    m_description->setWordWrap(true);
    layout->addWidget(m_description);
    auto *form = new QFormLayout;
    m_user = new QLineEdit(this);
    m_password = new QLineEdit(this);
    m_password->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("Username"), m_user);
    form->addRow(QStringLiteral("Password"), m_password);
    layout->addLayout(form);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

// Both fields are emptied first, so entries from an earlier question are not offered again. On
// cancel, user and password keep the caller's values.
bool TForm_PWDDlg::ask(const QString &description, QString &user, QString &password)
{
    m_description->setText(description);
    m_user->clear();
    m_password->clear();
    if (exec() != QDialog::Accepted)
        return false;
    user = m_user->text();
    password = m_password->text();
    return true;
}

TForm_UntrustedMSG::TForm_UntrustedMSG(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Connect to Server"));
    auto *layout = new QVBoxLayout(this);
    auto *heading = new QLabel(QStringLiteral("Your Connection is not secure"), this);
    QFont big = heading->font();
    big.setPointSizeF(big.pointSizeF() * 1.4);
    big.setBold(true);
    heading->setFont(big);
    m_description = new QLabel(this);
    m_description->setWordWrap(true);
    // Placeholder text; ShowMSG replaces it before the dialog is shown.
    m_error = new QLabel(QStringLiteral("Error"), this);
    m_error->setWordWrap(true);
    layout->addWidget(heading);
    layout->addWidget(m_description);
    layout->addWidget(m_error);
    auto *row = new QHBoxLayout;
    auto *view = new QPushButton(QStringLiteral("View Certificate"), this);
    auto *refuse = new QPushButton(QStringLiteral("Do Not Connect"), this);
    auto *accept = new QPushButton(QStringLiteral("Connect Insecurely"), this);
    // Enter picks the refusing button unless the user has moved to another one.
    refuse->setDefault(true);
    row->addWidget(view);
    row->addStretch(1);
    row->addWidget(refuse);
    row->addWidget(accept);
    layout->addLayout(row);
    m_viewMenu = new QMenu(this);
    // The viewing files are opened by the desktop's handler for certificates, not run.
    m_server = m_viewMenu->addAction(QStringLiteral("Server"), this, [this] {
        if (QFile::exists(VCertFile))
            QDesktopServices::openUrl(QUrl::fromLocalFile(VCertFile));
    });
    m_ca = m_viewMenu->addAction(QStringLiteral("CA"), this, [this] {
        if (QFile::exists(VCAFile))
            QDesktopServices::openUrl(QUrl::fromLocalFile(VCAFile));
    });
    connect(view, &QPushButton::clicked, this, [this] { m_viewMenu->popup(QCursor::pos()); });
    // The value 1 equals QDialog::Accepted, so this dialog's result must be compared with 2 and
    // not tested for acceptance.
    connect(refuse, &QPushButton::clicked, this, [this] { done(1); });
    connect(accept, &QPushButton::clicked, this, [this] { done(2); });
}

int TForm_UntrustedMSG::ShowMSG(int code, const QString &host, const QString &certFile, const QString &caFile)
{
    VCertFile = certFile;
    VCAFile = caFile;
    // A certificate whose file does not exist, or whose path is empty, gets a greyed menu entry.
    m_server->setEnabled(QFile::exists(certFile));
    m_ca->setEnabled(QFile::exists(caFile));
    m_description->setText(
        QStringLiteral("The owner of ") + host +
        QStringLiteral(" has configured their server improperly. To protect your information "
                       "from being stolen, we have not connected to this server."));
    m_error->setText(CertificateErrorText(code));
    const int result = exec();
    // Closing the window or pressing Escape makes exec() return 0, which is turned into the
    // refusal 1.
    return result == 2 ? 2 : 1;
}

// Both dialogs are children of the parent widget, not of this object, and are deleted with that
// widget.
BridgeWindows::BridgeWindows(QWidget *parent)
    : QObject(parent)
    , m_parent(parent)
    , m_password(new TForm_PWDDlg(parent))
    , m_untrusted(new TForm_UntrustedMSG(parent))
{
}

// Without a display the message goes to stderr, so it is not lost.
void BridgeWindows::Alert(const QString &message)
{
    if (InteractiveDisplay())
        QMessageBox::information(m_parent, QString(), message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

// Escape or closing the box counts as No, the box's one negative button.
bool BridgeWindows::Confirm(const QString &message)
{
    return InteractiveDisplay() &&
           QMessageBox::information(m_parent, QString(), message, QMessageBox::Yes | QMessageBox::No) ==
               QMessageBox::Yes;
}

// When no dialog can be shown, ask is not reached and user and password stay unchanged.
bool BridgeWindows::PasswordDialog(const QString &description, QString &user, QString &password)
{
    return InteractiveDisplay() && m_password->ask(description, user, password);
}

int BridgeWindows::ShowMSG(int code, const QString &host, const QString &certFile, const QString &caFile)
{
    return InteractiveDisplay() ? m_untrusted->ShowMSG(code, host, certFile, caFile) : 1;
}

bool BridgeWindows::AskYesNo(const QString &text)
{
    return InteractiveDisplay() &&
           QMessageBox::question(m_parent, QString(), text, QMessageBox::Yes | QMessageBox::No) ==
               QMessageBox::Yes;
}

// Unlike Alert, this drops the text when there is no display.
void BridgeWindows::Inform(const QString &text)
{
    if (InteractiveDisplay())
        QMessageBox::information(m_parent, QString(), text, QMessageBox::Ok);
}

// The label and the trust are not owned, and the trust must live as long as the image can be
// clicked. The tooltip connection ends when either of them is destroyed. A later call moves click
// handling to the new image.
void BridgeWindows::attachTrustImage(QLabel *image, CertificateTrust *trust)
{
    m_image = image;
    m_trust = trust;
    image->installEventFilter(this);
    connect(trust, &CertificateTrust::unsecureImage, image,
            [image](const QString &hint) { image->setToolTip(hint); });
}

// QLabel has no click signal, so releasing the left button over the image counts as one. That
// event is consumed; other events pass on.
bool BridgeWindows::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_image && m_trust && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        m_trust->ImgUnsecureClick();
        return true;
    }
    return QObject::eventFilter(watched, event);
}
