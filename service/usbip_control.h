// What the command interpreter needs to attach remote USB devices: validated targets in,
// result codes out. The service's implementation talks USB/IP and writes vhci_hcd's sysfs files
// (usbip_attacher.h); table tests use a recording one.
#pragma once

#include <QList>
#include <QString>

#include <optional>

// One device on a USB/IP server: the server's IPv4 address and TCP port and the device's bus id.
struct tUsbIpTarget {
    QString ip;
    quint16 port = 0;
    QString busId;
    bool operator==(const tUsbIpTarget &) const = default;
};

// Result codes of the usbip commands (replies "FAIL,<code>").
namespace UsbIpCode {
constexpr int BadArguments = -1;
constexpr int NoVhci = -2;        // no vhci_hcd (no attach/status files in the sysfs root)
constexpr int ConnectFailed = -3; // the server did not take the TCP connection in time
constexpr int Refused = -4;       // the server refused the import: busy, held by another computer, not shared
constexpr int BadReply = -5;      // no import reply in time, or one that is not USB/IP
constexpr int NoFreePort = -6;    // every vhci port of the device's speed is in use
constexpr int AttachFailed = -7;  // vhci_hcd did not take the attach (or detach) line
constexpr int AlreadyAttached = -8;
constexpr int NotAttached = -9;
constexpr int NotSessionDevice = -10; // not the device address of the caller's running session
// Not a reply: attach goes on in the background and its answer comes later.
constexpr int Pending = 1;
} // namespace UsbIpCode

struct tUsbIpAttached {
    tUsbIpTarget target;
    int vhciPort = -1;
    int sockfd = -1;
    quint32 devid = 0;
    quint32 speed = 0;
};

class UsbIpControl
{
public:
    virtual ~UsbIpControl() = default;
    // 0 and the attached device, or a UsbIpCode; UsbIpCode::Pending when the answer comes
    // later (the command interface then answers the line once it has come).
    virtual int attach(const tUsbIpTarget &target, tUsbIpAttached *attached) = 0;
    virtual int detach(const tUsbIpTarget &target) = 0;
    // The devices this service attached that vhci_hcd still holds; nullopt without vhci_hcd.
    virtual std::optional<QList<tUsbIpAttached>> attachedDevices() = 0;
};

// "<ip> <port> <bus id>": exactly three elements split at single blanks, a dotted IPv4 address
// of four decimal parts 0..255 without leading zeros, a decimal port 1..65535 without leading
// zeros, and a bus id of the USB form ("1-1", "2-1.4"). Anything else is nullopt and *why says
// which element failed.
std::optional<tUsbIpTarget> ParseUsbIpTarget(const QString &args, QString *why);
