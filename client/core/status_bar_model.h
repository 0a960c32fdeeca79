// What the main window's seven-panel status bar shows, and where a click in it leads; the
// window only paints what this computes.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <array>

enum class PanelColor { ButtonFace, Red, Yellow, Green, Gray };

struct StatusBarInputs {
    bool statusTickRan = false;      // the status tick has filled the panels at least once
    bool closing = false;            // Closeinprogress: the owner-drawn panels are left alone
    QString connectionText;          // panel 0
    QString applicationName;         // panel 1
    bool serviceRunning = false;     // panel 1
    bool usbServiceRunning = true;   // panel 2
    bool usbDeviceConnected = false; // panel 2
    bool usbOverIpPresent = false;   // panel 2 (VUSBoverIPPresent)
    QString downloadText;            // panel 3
    int lanseekState = 0;            // panel 4 (VLanseekState)
    bool lanseekEnabled = false;     // panel 4: the session information enables the bridge
    QString vcom1Name, vcom2Name;    // panels 5 and 6
    bool vcom2Present = true;
    bool port1Connected = false, port2Connected = false;
    PanelColor port1Indicator = PanelColor::ButtonFace, port2Indicator = PanelColor::ButtonFace;
};

struct StatusPanel {
    int width = 0;
    QString text;
    bool ownerDrawn = false; // false: the platform draws it plainly
    PanelColor color = PanelColor::ButtonFace;
};

using StatusBarPanels = std::array<StatusPanel, 7>;
StatusBarPanels BuildStatusBar(const StatusBarInputs &in);

enum class StatusBarClick { None, UsbWindow, SerialWindow };
// A plain left press with y < 16: the USB window for 430 < x < 480, the serial window for 750 < x < 1200.
StatusBarClick StatusBarClickTarget(QPoint position, bool leftButton, bool anyModifier);

// The small status window sits in the work area's corner next to the taskbar.
QPoint StatusWindowPosition(const QRect &workArea, const QSize &window);
