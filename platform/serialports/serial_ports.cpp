// The PC's real serial ports under COM names.
//
// Naming rule (stable across boots as long as the kernel keeps its device numbers):
//   /dev/ttySn    -> COM(1 + n)     n = 0..49   COM1   .. COM50   (on-board / PCI UARTs)
//   /dev/ttyUSBn  -> COM(101 + n)   n = 0..49   COM101 .. COM150  (USB serial converters)
//   /dev/ttyACMn  -> COM(151 + n)   n = 0..49   COM151 .. COM200  (USB CDC ACM modems)
//   /dev/ttyAMAn  -> COM(201 + n)   n = 0..19   COM201 .. COM220  (ARM PL011 UARTs)
// COM51 .. COM100 and COM221 .. COM255 never name a real port, so the virtual ports of the
// client always find free numbers there. Other tty families (consoles, ptys, vendor drivers)
// are not listed.
//
// A port counts only when it is backed by a device: ttyS entries need a bound driver
// (device/driver) and, where "type" is readable, a UART type other than 0, because the 8250
// driver registers phantom ports that have no hardware behind them. The other families exist
// in sysfs only while their device is present, so a "device" link is enough.
#include "platform/serialports/serial_ports.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>

namespace {

struct Family {
    const char *prefix;
    int firstCom;
    int count;
    bool needsUartType;
};

constexpr std::array<Family, 4> Families{{
    {"ttyUSB", 101, 50, false},
    {"ttyACM", 151, 50, false},
    {"ttyAMA", 201, 20, false},
    {"ttyS", 1, 50, true},
}};

const Family *familyOf(const QString &ttyName, int *index)
{
    for (const Family &family : Families) {
        const QLatin1String prefix(family.prefix);
        if (!ttyName.startsWith(prefix))
            continue;
        const QStringView digits = QStringView(ttyName).mid(prefix.size());
        // Only plain decimal numbers: "ttyS01" or "ttyS+1" would alias "ttyS1".
        bool ok = !digits.isEmpty() && (digits.size() == 1 || digits.front() != QLatin1Char('0'));
        for (QChar c : digits)
            ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
        const int n = ok ? digits.toInt(&ok) : -1;
        if (!ok || n < 0 || n >= family.count)
            continue;
        *index = n;
        return &family;
    }
    return nullptr;
}

bool isRealPort(const QString &entry, const Family &family)
{
    if (!family.needsUartType)
        return QFileInfo::exists(entry + QStringLiteral("/device"));
    if (!QFileInfo::exists(entry + QStringLiteral("/device/driver")))
        return false;
    QFile type(entry + QStringLiteral("/type"));
    if (!type.open(QIODevice::ReadOnly))
        return true; // nothing says it is a phantom
    bool ok = false;
    const int uartType = type.readAll().trimmed().toInt(&ok);
    return !ok || uartType != 0;
}

} // namespace

int SerialPortNumber(const QString &ttyName)
{
    int index = 0;
    const Family *family = familyOf(ttyName, &index);
    return family ? family->firstCom + index : 0;
}

QList<SerialPortName> ListSerialPorts(const QString &sysClassTty)
{
    const QString root = sysClassTty.isEmpty() ? QStringLiteral("/sys/class/tty") : sysClassTty;
    QList<std::pair<int, SerialPortName>> found;
    const QStringList entries = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    for (const QString &name : entries) {
        int index = 0;
        const Family *family = familyOf(name, &index);
        if (!family || !isRealPort(root + QLatin1Char('/') + name, *family))
            continue;
        const int number = family->firstCom + index;
        found.append({number, SerialPortName{QStringLiteral("COM%1").arg(number), QStringLiteral("/dev/") + name}});
    }
    std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    QList<SerialPortName> ports;
    for (const auto &entry : found)
        ports.append(entry.second);
    return ports;
}

QStringList SerialPortNames(const QString &sysClassTty)
{
    QStringList names;
    for (const SerialPortName &port : ListSerialPorts(sysClassTty))
        names << port.comName;
    return names;
}
