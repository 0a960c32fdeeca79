// The scan and configuration-transfer dialog's window ("Unit on network....") over
// TForm_Config_Unit, and the protocol's debug window "Quirrel - Debug" over TFrm_Communication.
// Both only draw the logic's state and forward what the user does.
#pragma once

#include "client/devconfig/form_config_unit.h"

#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTimer;
class QTreeWidget;

class DeviceDebugWindow : public QWidget
{
    Q_OBJECT
public:
    DeviceDebugWindow(TFrm_Communication &communication, std::function<QString()> bindAddress,
                      QWidget *parent = nullptr);
    QPlainTextEdit *memo() const { return Memo_Debug; }
    QPushButton *button(const QString &caption) const;

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    bool socketOn();
    void PingDev(const QString &ip, int timeoutMs);

    void flushTrace();

    TFrm_Communication &m_comm;
    std::function<QString()> m_bindAddress;
    QPlainTextEdit *Memo_Debug;
    QStringList m_pendingTrace; // lines not yet in the view, added together
    QTimer *m_traceFlush;
    QLineEdit *m_serial, *m_ping, *m_file, *m_command, *m_timeout;
    QList<QPushButton *> m_buttons;
};

class ConfigUnitWindow : public QWidget
{
    Q_OBJECT
public:
    ConfigUnitWindow(TForm_Config_Unit &form, QWidget *debugWindow, std::function<QString()> dataDirectory,
                     QWidget *centreOn = nullptr);

    // For tests and screenshots.
    QTreeWidget *deviceList() const { return LV_Devices; }
    QTreeWidget *stepList() const { return LV_Config; }
    QPushButton *goButton() const { return m_go; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *startButton() const { return m_start; }
    QLabel *statusPanel(int i) const { return m_status[i]; }

private:
    void refresh();
    void visibilityChanged(bool visible);

    TForm_Config_Unit &m_form;
    QWidget *m_debug;
    QWidget *m_centreOn;
    std::function<QString()> m_dataDirectory;
    QComboBox *m_configBox, *m_adapterBox;
    QPushButton *m_files, *m_scan, *m_start, *m_back, *m_go, *m_cancel;
    QStackedWidget *m_pages;
    QProgressBar *m_progressScan, *m_progressTransfer;
    QLabel *m_sought, *m_configLabel;
    QTreeWidget *LV_Devices, *LV_Config;
    QLabel *m_status[3];
};
