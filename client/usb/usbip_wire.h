// The USB/IP protocol's enumeration and import messages (all fields big-endian), and the text
// the kernel's vhci_hcd reads and writes in sysfs. Pure functions, no I/O: the client's device
// list, the service's import and the tests' servers share them.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

namespace usbip {

constexpr quint16 ProtocolVersion = 0x0111;
constexpr quint16 OpReqDevlist = 0x8005;
constexpr quint16 OpRepDevlist = 0x0005;
constexpr quint16 OpReqImport = 0x8003;
constexpr quint16 OpRepImport = 0x0003;

constexpr int HeaderSize = 8; // version, code, status
constexpr int PathSize = 256; // sysfs path of the device on the server, NUL padded
constexpr int BusIdSize = 32; // bus id ("1-1.2"), NUL padded
constexpr int DeviceRecordSize = 312;
constexpr int InterfaceRecordSize = 4;
constexpr int ImportRequestSize = HeaderSize + BusIdSize;
constexpr int ImportReplySize = HeaderSize + DeviceRecordSize;
// More devices than this in one list is taken as a broken reply, not as a reason to wait for
// megabytes.
constexpr quint32 MaxDevices = 1024;

// The TCP port USB/IP servers listen on.
constexpr quint16 DefaultTcpPort = 3240;

// enum usb_device_speed of the kernel.
enum Speed : quint32 {
    SpeedUnknown = 0,
    SpeedLow = 1,
    SpeedFull = 2,
    SpeedHigh = 3,
    SpeedWireless = 4,
    SpeedSuper = 5,
    SpeedSuperPlus = 6
};

struct Interface {
    quint8 cls = 0, subClass = 0, protocol = 0;
    bool operator==(const Interface &) const = default;
};

struct Device {
    QByteArray path, busId;
    quint32 busnum = 0, devnum = 0, speed = 0;
    quint16 idVendor = 0, idProduct = 0, bcdDevice = 0;
    quint8 deviceClass = 0, deviceSubClass = 0, deviceProtocol = 0;
    quint8 configurationValue = 0, numConfigurations = 0, numInterfaces = 0;
    QList<Interface> interfaces; // only in the device list, one per numInterfaces
    // The id vhci_hcd's attach takes: bus number in the upper, device number in the lower half.
    quint32 devid() const { return (busnum << 16) | (devnum & 0xFFFF); }
    bool operator==(const Device &) const = default;
};

// A bus id as the USB core names devices: "<bus>-<port>[.<port>…]", numbers without leading
// zeros, at most 31 characters. Nothing else reaches an import request.
bool IsValidBusId(QStringView busId);

QByteArray EncodeDevlistRequest();
QByteArray EncodeImportRequest(const QByteArray &busId);
QByteArray EncodeDevlistReply(const QList<Device> &devices);
// A status other than 0 sends the header only, as servers do on a refused import.
QByteArray EncodeImportReply(quint32 status, const Device &device);

enum class Decoded { Incomplete, Ok, Bad };

// A request as a server reads it: its code and, for an import, the bus id.
struct Request {
    Decoded result = Decoded::Incomplete;
    QString error;
    quint16 code = 0;
    QByteArray busId;
    qsizetype consumed = 0;
};
Request DecodeRequest(QByteArrayView data);

struct DevlistReply {
    Decoded result = Decoded::Incomplete;
    QString error;
    quint32 status = 0;
    QList<Device> devices;
    qsizetype consumed = 0;
};
// Incomplete while more bytes are needed; Bad for a wrong version or code, a failed status
// (the server sends nothing after it), more than MaxDevices, or a field that is not NUL
// terminated.
DevlistReply DecodeDevlistReply(QByteArrayView data);

struct ImportReply {
    Decoded result = Decoded::Incomplete;
    QString error;
    quint32 status = 0; // 0: imported; otherwise the header is all there is
    Device device;
    qsizetype consumed = 0;
};
ImportReply DecodeImportReply(QByteArrayView data);

// One port of vhci_hcd as its status files list it.
struct VhciPort {
    QString hub; // "hs" or "ss"
    int port = -1;
    int status = 0;
    quint32 speed = 0;
    quint32 devid = 0;
    int sockfd = 0;
    QString localBusId;
    bool operator==(const VhciPort &) const = default;
};
// vhci_hcd's port states.
constexpr int VdevNull = 4, VdevNotAssigned = 5, VdevUsed = 6, VdevError = 7;

// The lines of a status file ("hub port sta spd dev sockfd local_busid" and one line per
// port); the header and lines that do not read as a port are skipped.
QList<VhciPort> ParseVhciStatus(const QByteArray &text);
// The status file text for ports, as the kernel writes it.
QByteArray FormatVhciStatus(const QList<VhciPort> &ports);
// The hub a device of this speed goes to: super speed and faster on "ss", the rest on "hs".
QString HubForSpeed(quint32 speed);
// The first free port of the right hub, -1 when there is none.
int FreeVhciPort(const QList<VhciPort> &ports, quint32 speed);
// The line written to "attach" and to "detach".
QByteArray AttachLine(int port, int sockfd, quint32 devid, quint32 speed);
QByteArray DetachLine(int port);

} // namespace usbip
