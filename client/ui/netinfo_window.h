// The network information window "Networkinfo": a thin Qt Widgets view over TForm_Networkinfo
// (list, toolbar with the "Statistics" cycle, status bar, shortcuts and context menus).
#pragma once

#include "client/netinfo/form_networkinfo.h"

#include <QMainWindow>

class QAction;
class QActionGroup;
class QLabel;
class QMenu;
class QSystemTrayIcon;
class QTableView;
class QToolBar;
class QToolButton;

class NetinfoWindow : public QMainWindow
{
    Q_OBJECT
public:
    // Reads the window's settings from the current user's hive under the program's key.
    explicit NetinfoWindow(QWidget *parent = nullptr);
    // Writes the settings back.
    ~NetinfoWindow() override;

    TForm_Networkinfo *form() { return &m_form; }
    QTableView *list() { return m_list; }
    // Shows the window and brings it to the front; the first showing builds the route view.
    void showAndRaise();
    QAction *viewAction(TStatType view) { return m_viewActions[view]; }
    QAction *closeConnectionAction() { return m_closeConnection; }
    QAction *byNameAction() { return m_byName; }
    QAction *autoRefreshAction() { return m_autoRefresh; }
    QAction *aboutAction() { return m_about; }
    // With CloseToTray: the notification-area icon (tip: the application title) and its menu
    // ("&Open" as the default item, a separator, "E&xit"); null otherwise.
    QSystemTrayIcon *trayIcon() { return m_tray; }
    QMenu *trayMenu() { return m_trayMenu; }
    // The tray menu's "E&xit": removes the icon and closes the window for good.
    void terminate();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void showView(TStatType view);
    void applyColumns();
    void updateActions();
    void listMenu(const QPoint &at);
    void closeConnection();
    void save();
    void saveAs();
    void report(const QString &message);
    void addTrayIcon();

    TForm_Networkinfo m_form;
    QTableView *m_list = nullptr;
    QLabel *m_state = nullptr;
    QLabel *m_viewName = nullptr;
    QToolButton *m_statistics = nullptr;
    QAction *m_viewActions[StatTypeCount] = {};
    QAction *m_byName = nullptr;
    QAction *m_allEndpoints = nullptr;
    QAction *m_closeConnection = nullptr;
    QAction *m_autoRefresh = nullptr;
    QAction *m_toolBarAction = nullptr;
    QAction *m_statusBarAction = nullptr;
    QAction *m_about = nullptr;
    QSystemTrayIcon *m_tray = nullptr;
    QMenu *m_trayMenu = nullptr;
    QToolBar *m_toolBar = nullptr;
    bool m_closeToTray = false;
    QString m_settingsKey;
};
