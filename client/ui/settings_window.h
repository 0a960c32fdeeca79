// The settings dialog's window: four pages of controls over TForm_settings, and the main
// window's handler that opens it and applies what changed.
#pragma once

#include "client/settings/settings_form.h"

#include <QDialog>

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTreeWidget;
class TForm_Main;

class SettingsWindow : public QDialog
{
    Q_OBJECT
public:
    explicit SettingsWindow(QWidget *parent = nullptr);

    TForm_settings &form() { return m_form; }
    // How the dialog asks for the file to import (empty: cancelled) and shows its messages
    // (type 0 error, 1 warning). The defaults are the system's file dialog and message boxes.
    std::function<QString()> chooseImportFile;
    std::function<void(const QString &, int)> showMessage;

protected:
    void showEvent(QShowEvent *event) override;

private:
    QWidget *buildServerPage();
    QWidget *buildOptionsPage();
    QWidget *buildPortProxyPage();
    QWidget *buildSerialPage();
    // Controls -> form, and form -> controls.
    void readControls();
    void showState();
    void showServerFiles();
    void run(void (TForm_settings::*action)());
    void BtnOKClick();

    TForm_settings m_form;
    bool m_shown = false;
    QTabWidget *m_pages;
    QTreeWidget *LV_Servers;
    QLineEdit *Edt_Name, *Edt_Server, *Edt_CheckIP, *Edt_User, *Edt_Password, *Edt_Password2, *Edt_WebPort;
    QComboBox *Cbx_Serverfile, *Cbx_Version;
    QPushButton *Btn_Import, *Btn_Add, *Btn_Edit, *Btn_Delete, *BtnOK, *BtnCancel;
    QCheckBox *Chk_ConnectPanel, *Chk_ExtendedLogging, *Chk_DnsCheck, *Chk_PortCheck, *Chk_AutoConnect,
        *Chk_OverrideIEProxy, *Chk_Lanseek, *Chk_LanseekLog, *Chk_Overwrite;
    QRadioButton *Rbtn_Portlist, *Rbtn_port_auto, *Rbtn_NoProxy, *Rbtn_StaticProxy;
    QComboBox *Cbx_Port;
    QLineEdit *Edt_ProxyServer, *Edt_ProxyPort, *Edt_ProxyUser, *Edt_ProxyPassword;
    struct PortControls {
        QLabel *device, *networkLabel;
        QLineEdit *networkPort;
        QComboBox *names;
        QCheckBox *inactive;
    } m_ports[2];
};

// The main window's "Settings" button: shows the dialog; after OK the controller applies the
// new settings (and re-creates the local serial ports when their settings changed).
void Orvane1Click(TForm_Main &controller, QWidget *parent);
