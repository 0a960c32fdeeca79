/*
 * Puts the update check's questions, messages and download progress on screen. WidgetUpdateUser
 * answers each request with a modal box or the new-version dialog. DownloadWindow keeps no
 * progress of its own: it rereads TFrm_Download on each changed signal, passes clicks and close
 * requests back to it, and shows or hides when visibleChanged says so.
 */
#include "client/ui/update_windows.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include <climits>

namespace {
// Centres over a visible owner, otherwise on the primary screen's work area; with neither, the
// invalid rectangle leaves the window where it is.
void centreOn(QWidget *window, const QWidget *owner)
{
    const QRect area = owner && owner->isVisible() ? owner->frameGeometry()
                       : QGuiApplication::primaryScreen()
                           ? QGuiApplication::primaryScreen()->availableGeometry()
                           : QRect();
    if (area.isValid())
        window->move(area.center() - window->rect().center());
}
} // namespace

Tfrm_dlg_new_version::Tfrm_dlg_new_version(QWidget *owner)
    : QDialog(owner)
    , m_text(new QLabel(this))
{
    setWindowTitle(QStringLiteral("New Version"));
    setWindowFlag(Qt::WindowStaysOnTopHint);
    m_text->setTextFormat(Qt::RichText);
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // With this off, the label emits linkActivated instead of opening the link itself, so the
    // scheme test below decides: a file: link does nothing.
    m_text->setOpenExternalLinks(false);
    // The change notes open in the desktop's own handler (its browser), never in this program.
    connect(m_text, &QLabel::linkActivated, this, [](const QString &link) {
        const QUrl url(link);
        if (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))
            QDesktopServices::openUrl(url);
    });
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Yes | QDialogButtonBox::No, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_text);
    layout->addWidget(buttons);
    setMinimumWidth(420);
}

// Only CR LF pairs are replaced, so "a\r\nb" becomes "a<br>b"; all else, link markup included,
// passes through unchanged.
QString Tfrm_dlg_new_version::LabelText(const QString &msg)
{
    QString text = msg;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("<br>"));
    return text;
}

bool Tfrm_dlg_new_version::MessageBox(const QString &msg)
{
    // The text comes first because it determines the size, and the size determines the centred
    // position.
    m_text->setText(LabelText(msg));
    adjustSize();
    centreOn(this, parentWidget());
    return exec() == QDialog::Accepted;
}

// The dialog gets no Qt parent; the owner serves only for centring, and its QPointer turns null if
// the owner is destroyed. The download is not owned and is used without a null check.
DownloadWindow::DownloadWindow(TFrm_Download *download, QWidget *owner)
    : QDialog(nullptr)
    , m_download(download)
    , m_owner(owner)
    , m_file(new QLabel(this))
    , m_speed(new QLabel(this))
    , m_bar(new QProgressBar(this))
    , m_button(new QPushButton(QStringLiteral("Cancel"), this))
{
    setWindowTitle(QStringLiteral("Download"));
    setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint |
                   Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    m_bar->setTextVisible(true);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_file);
    layout->addWidget(m_bar);
    layout->addWidget(m_speed);
    layout->addWidget(m_button, 0, Qt::AlignHCenter);
    setFixedSize(460, 150);
    connect(m_button, &QPushButton::clicked, m_download, &TFrm_Download::ButtonClick);
    connect(m_download, &TFrm_Download::changed, this, &DownloadWindow::refresh);
    connect(m_download, &TFrm_Download::visibleChanged, this, [this](bool visible) {
        if (visible)
            showCentred();
        else
            hide();
    });
}

void DownloadWindow::refresh()
{
    m_file->setText(m_download->fileLabel());
    m_speed->setText(m_download->speedLine());
    m_button->setText(m_download->buttonText());
    // A progress bar counts in int: large files are shown in KB.
    const qint64 max = m_download->progressMaximum();
    // Maximum and position share one scale, so the proportion holds: 3221225472 bytes exceed
    // INT_MAX and become 3145728 KB.
    const int scale = max > INT_MAX ? 1024 : 1;
    // The maximum is set before the value because QProgressBar ignores a value outside its current
    // range.
    m_bar->setMaximum(int(max / scale));
    m_bar->setValue(int(qMin(m_download->progressPosition(), max) / scale));
    m_bar->setToolTip(m_download->progressHint());
}

void DownloadWindow::showCentred()
{
    // Labels and bar are filled before showing, so no stale figures appear.
    refresh();
    centreOn(this, m_owner);
    show();
    raise();
}

// Ignoring the event stops Qt from hiding the window; the download is told instead, and hiding
// follows from its visibleChanged(false).
void DownloadWindow::closeEvent(QCloseEvent *event)
{
    event->ignore();
    m_download->CloseBoxClick();
}

// QDialog::reject is not called, as it would hide the window without the download knowing.
void DownloadWindow::reject()
{
    m_download->CloseBoxClick();
}

void WidgetUpdateUser::ErrorBox(const QString &text)
{
    QMessageBox::critical(m_owner, QApplication::applicationDisplayName(), text, QMessageBox::Ok);
}

void WidgetUpdateUser::InformationBox(const QString &text)
{
    QMessageBox::information(m_owner, QApplication::applicationDisplayName(), text, QMessageBox::Ok);
}

// Dismissing the box without a choice counts as No.
bool WidgetUpdateUser::ConfirmBox(const QString &text)
{
    return QMessageBox::question(m_owner, QApplication::applicationDisplayName(), text,
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

bool WidgetUpdateUser::NewVersionMessageBox(const QString &msg)
{
    Tfrm_dlg_new_version dialog(m_owner);
    return dialog.MessageBox(msg);
}

// The result tells whether the desktop accepted the request to open the file, not whether an
// installation succeeded.
bool WidgetUpdateUser::OpenWithDefaultHandler(const QString &file)
{
    // The desktop's handler for a Debian package (its software installer) asks for the rights it
    // needs itself; nothing here runs a shell or anything as root.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(file));
}
