// The main window: top bar, server list, intro and browser pages, connection line, status bar,
// tray icon and menus. It shows what TForm_Main decides and hands the user's actions to it.
#pragma once

#include "client/core/main_controller.h"

#include <QMainWindow>

class QComboBox;
class QLabel;
class QMenu;
class QProgressBar;
class QStackedWidget;
class QSystemTrayIcon;
class QToolButton;
class StatusBarWidget;

class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    MainWindow(const QString &imagesDirectory, QWidget *parent = nullptr);
    // Connects the window to its controller; call once, after the controller's creation ran.
    void attach(TForm_Main *controller);

    QWidget *browserHost() const { return CEFWindowParent1; }
    QSystemTrayIcon *trayIcon() const { return TrayIcon1; }
    StatusBarWidget *statusBarWidget() const { return StatusBar; }
    QLabel *unsecureImage() const { return ImgUnsecure; }
    // The connection line under the browser and the server choice, as the status tick sets them.
    void setConnectionLine(const QString &text);
    void setServerChoiceEnabled(bool enabled);
    // The connector's diagnostic window, which Ctrl+Alt+D brings to the front.
    void setConnectorWindow(QWidget *connectorWindow);

signals:
    // Actions whose windows belong to other parts of the client.
    void settingsRequested();
    void infoRequested();
    void networkInformationRequested();
    void checkForUpdatesRequested();
    void openDataDirectoryRequested();
    void supportInformationRequested();
    void usbWindowRequested();
    void serialWindowRequested();
    void configureUnitRequested();
    void connectorWindowRequested();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void buildTopBar(QWidget *bar);
    void buildMenus();
    void updateStatus();
    void setTrayImage(int image);

    TForm_Main *m_controller = nullptr;
    QString m_imagesDirectory;
    QToolButton *SpeedButton2, *SpdBtn_Settings, *SpeedButton3, *SpdBtn_USBoverIP, *SpdBtn_VCOMLan,
        *SpdBtn_ConfigureUnit;
    QLabel *ImgSecure, *ImgUnsecure;
    QComboBox *Cbx_Serverlist;
    QStackedWidget *PGC;
    QWidget *TBSIntro, *TBS_Browser, *CEFWindowParent1;
    QLabel *PnlInformation, *ImgLogo;
    QLabel *Lbl_Connectstatus;
    QProgressBar *PBarBrowser;
    StatusBarWidget *StatusBar;
    QSystemTrayIcon *TrayIcon1;
    QMenu *PopupMenu1, *PopupInfo;
    QAction *m_checkForUpdates;
};
