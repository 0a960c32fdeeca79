/*
 * Turns a snapshot of client state into the texts, colours and drawing flags of seven panels, and
 * works out what a click on them opens. The click bounds are fixed pixels that match the panel
 * widths, so both must change together. No state is kept between calls.
 */
#include "client/core/status_bar_model.h"

StatusBarPanels BuildStatusBar(const StatusBarInputs &in)
{
    StatusBarPanels p;
    const int widths[7] = {230, 200, 50, 150, 120, 130, 130};
    for (int i = 0; i < 7; ++i)
        p[i].width = widths[i];
    const bool owner[7] = {true, false, true, false, true, true, true};
    for (int i = 0; i < 7; ++i)
        p[i].ownerDrawn = owner[i] && !in.closing;

    // Only the texts wait for the first tick; the colours below follow the inputs either way.
    if (!in.statusTickRan) {
        p[2].text = QStringLiteral("USB");
        p[4].text = QStringLiteral("Lanseek");
        p[5].text = QStringLiteral("COM1");
        p[6].text = QStringLiteral("COM2");
    } else {
        p[0].text = in.connectionText;
        p[1].text = in.applicationName + (in.serviceRunning ? QStringLiteral(" Service running")
                                                            : QStringLiteral(" Service STOPPED"));
        p[2].text = in.usbDeviceConnected ? QStringLiteral("USB") : QStringLiteral("usb");
        p[4].text = QStringLiteral("Lanseek");
        if (in.vcom2Present) {
            p[5].text = QStringLiteral("COM1 >> V") + in.vcom1Name;
            p[6].text = QStringLiteral("COM2 >> V") + in.vcom2Name;
        } else {
            p[5].text = QStringLiteral("COM >> V") + in.vcom1Name;
            p[6].text.clear();
        }
    }
    p[3].text = in.downloadText;

    p[0].color = PanelColor::ButtonFace;
    // The first match wins, so a stopped service shows red even with a device connected; with no
    // match the panel keeps its default colour.
    if (!in.usbServiceRunning)
        p[2].color = PanelColor::Red;
    else if (in.usbDeviceConnected)
        p[2].color = PanelColor::Yellow;
    else if (in.usbOverIpPresent)
        p[2].color = PanelColor::Green;
    if (in.lanseekState < 0)
        p[4].color = PanelColor::Red;
    else if (in.lanseekState == 1)
        p[4].color = PanelColor::Yellow;
    else if (in.lanseekEnabled)
        p[4].color = PanelColor::Green;
    p[5].color = in.port1Connected ? PanelColor::Yellow : in.port1Indicator;
    p[6].color = in.port2Connected ? PanelColor::Yellow : in.port2Indicator;
    if (!in.vcom2Present) {
        // The second port's panel is empty and drawn plainly when that port is not there.
        p[6].ownerDrawn = false;
        p[6].color = PanelColor::ButtonFace;
    }
    return p;
}

StatusBarClick StatusBarClickTarget(QPoint position, bool leftButton, bool anyModifier)
{
    if (!leftButton || anyModifier || position.y() >= 16)
        return StatusBarClick::None;
    // Summing the widths, panel 2 spans 430 to 480, while panels 5 and 6 together run from 750 to
    // 1010.
    if (position.x() > 430 && position.x() < 480)
        return StatusBarClick::UsbWindow;
    if (position.x() > 750 && position.x() < 1200)
        return StatusBarClick::SerialWindow;
    return StatusBarClick::None;
}

QPoint StatusWindowPosition(const QRect &workArea, const QSize &window)
{
    // A nonzero left or top puts the window at that edge, otherwise at the far one: a 300x200
    // window in a 1920x1040 area at 0,0 lands at (1620, 840).
    const int x =
        workArea.left() != 0 ? workArea.left() : workArea.left() + workArea.width() - window.width();
    const int y = workArea.top() != 0 ? workArea.top() : workArea.top() + workArea.height() - window.height();
    return {x, y};
}
