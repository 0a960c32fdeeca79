// The window "USB-over-IP": page "Display" with the shared devices and the buttons "Connect" and
// "Disconnect", page "Debug" (hidden; Ctrl+Shift+Alt+D) with an address field and "Find", and
// an OK button that hides the window. It shows the manager's rows and calls its operations.
#pragma once

#include "client/usb/usb_glue.h"

#include <QDialog>

class QLineEdit;
class QPushButton;
class QTabWidget;
class QTreeWidget;

class UsbOverIpWindow : public QDialog
{
    Q_OBJECT
public:
    UsbOverIpWindow(UsbOverIpGlue &glue, QWidget *parent = nullptr);

    // Shown centred on `owner`: the debug page hidden, "Display" selected, the list refreshed.
    void showCentredOn(QWidget *owner);

    QTreeWidget *deviceList() const { return LV_Devices; }
    QPushButton *connectButton() const { return BtnConnect; }
    QPushButton *disconnectButton() const { return Btn_Disconnect; }
    QTabWidget *pages() const { return m_pages; }
    QLineEdit *addressEdit() const { return m_address; }

    // The message shown after a button (through the main window's messages).
    std::function<void(const QString &)> message;

    void BtnConnectClick();
    void Btn_DisconnectClick();
    void Btn_FindClick();
    void BitBtn1Click() { hide(); }

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void fill();
    void say(const QString &text);

    UsbOverIpGlue &m_glue;
    QTabWidget *m_pages;
    QWidget *m_debugPage;
    QTreeWidget *LV_Devices;
    QPushButton *BtnConnect, *Btn_Disconnect, *m_find, *BitBtn1;
    QLineEdit *m_address;
};
