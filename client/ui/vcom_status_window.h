// The remote serial ports' status window "Communication": page "Display" with one group per port
// (local port, device address and TCP port, whether an application has the port open, whether the
// TCP connection is up, the byte counters), and page "Debug", hidden until Ctrl+Shift+Alt+D, with
// each port's debug list, the line states from the device, "Clear" and "DiscTCP". A view over
// TForm_VCOM; it says plainly what the local pty cannot carry.
#pragma once

#include "client/vcom/vcom_form.h"

#include <QDialog>
#include <QTimer>

class QCheckBox;
class QComboBox;
class QLabel;
class QTabWidget;
class QTreeWidget;
class QGroupBox;

class VcomStatusWindow : public QDialog
{
    Q_OBJECT
public:
    explicit VcomStatusWindow(TForm_VCOM *vcom, QWidget *parent = nullptr);

    // Shows the window centred on `over`: page "Display", page "Debug" hidden, everything read afresh.
    void showCentredOn(QWidget *over);
    bool debugPageVisible() const;
    // Makes page "Debug" visible (what Ctrl+Shift+Alt+D does).
    void showDebugPage();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    struct PortView {
        QGroupBox *group = nullptr;
        QLabel *name = nullptr, *ip = nullptr, *port = nullptr, *received = nullptr, *sent = nullptr;
        QComboBox *use = nullptr, *connection = nullptr;
        QTreeWidget *debug = nullptr;
        QCheckBox *tcp = nullptr, *cts = nullptr, *dcd = nullptr, *dsr = nullptr;
    };
    QWidget *makePortGroup(int n);
    QWidget *makeDebugTab(int n);
    void refresh();
    void refreshPort(int n);
    void rebuildDebug(int n);
    void debugLineAdded(int list);

    TForm_VCOM *m_vcom;
    QTabWidget *m_pages = nullptr;
    QWidget *m_display = nullptr, *m_debugPage = nullptr;
    PortView m_ports[2];
    QTimer m_refresh;
};
