// The update check's windows: the "New Version" dialog with its clickable change-notes link, the
// "Download" window over TFrm_Download, and the boxes. Thin views; the logic is client/update.
#pragma once

#include "client/update/download.h"
#include "client/update/update_user.h"

#include <QDialog>
#include <QPointer>

class QLabel;
class QProgressBar;
class QPushButton;

class Tfrm_dlg_new_version : public QDialog
{
    Q_OBJECT
public:
    explicit Tfrm_dlg_new_version(QWidget *owner = nullptr);
    // Sets the text, shows the dialog modally, true for "Yes".
    bool MessageBox(const QString &msg);
    // The question's line breaks as the label shows them; the link stays a link.
    static QString LabelText(const QString &msg);
    QLabel *textLabel() const { return m_text; }

private:
    QLabel *m_text;
};

class DownloadWindow : public QDialog
{
    Q_OBJECT
public:
    DownloadWindow(TFrm_Download *download, QWidget *owner = nullptr);
    QProgressBar *progressBar() const { return m_bar; }
    QLabel *speedLabel() const { return m_speed; }
    QPushButton *button() const { return m_button; }

protected:
    void closeEvent(QCloseEvent *event) override; // the close box only hides
    void reject() override;                       // Esc: as the close box

private:
    void refresh();
    void showCentred();

    TFrm_Download *m_download;
    QPointer<QWidget> m_owner;
    QLabel *m_file, *m_speed;
    QProgressBar *m_bar;
    QPushButton *m_button;
};

// The boxes as message boxes over the owner, the package handed to the desktop's handler.
class WidgetUpdateUser : public UpdateUser
{
public:
    explicit WidgetUpdateUser(QWidget *owner)
        : m_owner(owner)
    {
    }
    void ErrorBox(const QString &text) override;
    void InformationBox(const QString &text) override;
    bool ConfirmBox(const QString &text) override;
    bool NewVersionMessageBox(const QString &msg) override;
    bool OpenWithDefaultHandler(const QString &file) override;

private:
    QPointer<QWidget> m_owner;
};
