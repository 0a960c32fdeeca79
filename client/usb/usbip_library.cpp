// Implementation of usbip_library.h.
#include "client/usb/usbip_library.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>

namespace {
// One clock for the whole process, started on first use. It is monotonic, so setting the system
// time does not disturb the age check in attached(), and its readings are never negative, which
// leaves -1 free to mean "no valid reading".
QElapsedTimer &monotonicClock()
{
    static QElapsedTimer c;
    if (!c.isValid())
        c.start();
    return c;
}

QString className(quint8 cls)
{
    switch (cls) {
    case 0x02:
        return QStringLiteral("communication");
    case 0x03:
        return QStringLiteral("HID");
    case 0x07:
        return QStringLiteral("printer");
    case 0x08:
        return QStringLiteral("mass storage");
    case 0x09:
        return QStringLiteral("hub");
    case 0x0A:
        return QStringLiteral("CDC data");
    case 0x0E:
        return QStringLiteral("video");
    case 0xFF:
        return QStringLiteral("vendor specific");
    default:
        // Other codes are shown as two lowercase hex digits: 0xE0 becomes "class e0".
        return QStringLiteral("class %1").arg(cls, 2, 16, QLatin1Char('0'));
    }
}
} // namespace

// Opens a connection for one command, blocks until the reply is complete and closes it again. A
// reply cut short by the time-out is returned as empty, so a caller never takes half a status list
// for the whole.
QStringList TcpUsbServiceChannel::command(const QString &line, int timeoutMs)
{
    // One deadline covers connecting and all reads, so a slow service cannot use the full time-out
    // at each step.
    const QDeadlineTimer deadline(timeoutMs);
    QTcpSocket s;
    s.setProxy(QNetworkProxy::NoProxy);
    s.connectToHost(QHostAddress::LocalHost, m_port);
    if (!s.waitForConnected(int(deadline.remainingTime())))
        return {};
    s.write(line.toLatin1() + "\r\n");
    QByteArray in;
    QStringList lines;
    bool greeted = false;
    int expected = 1;
    while (lines.size() < expected) {
        const qsizetype end = in.indexOf("\r\n");
        if (end < 0) {
            // At least 1 ms is waited, since the rest may drop to 0 after the check. Data may
            // arrive in pieces; the loop goes on until a full line is there.
            if (deadline.hasExpired() || !s.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
                return {};
            in += s.readAll();
            continue;
        }
        const QString text = QString::fromLatin1(in.left(end));
        in.remove(0, end + 2);
        // Only the first line can be the greeting; if it is anything else it already counts as the
        // reply.
        if (!greeted) {
            greeted = true;
            if (text == QLatin1String("Welcome to Orvane server"))
                continue;
        }
        lines << text;
        // "OK,2" raises the expected count to 3, and "OK,0" leaves it at 1. Other commands end
        // after one line, even if that starts with "OK,".
        if (lines.size() == 1 && text.startsWith(QLatin1String("OK,")) &&
            line == QLatin1String("usbip_status"))
            expected = 1 + qMax(0, text.mid(3).toInt());
    }
    s.write("exit\r\n");
    // Gives the farewell a moment to leave before the socket is destroyed, which would drop unsent
    // data. This can add up to 200 ms to the time-out.
    s.waitForBytesWritten(200);
    return lines;
}

UsbIpLibrary::UsbIpLibrary(UsbServiceChannel *service, QObject *parent)
    : QObject(parent)
    , m_service(service)
{
    // The timer is only wired here; it starts when a callback is set. The service pointer is used
    // without a null check and is not deleted here, so the caller keeps it alive.
    connect(&m_poll, &QTimer::timeout, this, &UsbIpLibrary::poll);
}

// The text must match the first three fields of a status line and is also the argument of attach
// and detach. It uses the current serverPort, so changing that while devices are added or started
// makes their stored keys miss.
QString UsbIpLibrary::key(const QString &server, const QByteArray &busId) const
{
    return server + u' ' + QString::number(serverPort) + u' ' + QString::fromLatin1(busId);
}

// Skips the short cache to get a true answer now; "OK,0" passes, as no device needs to be
// attached.
bool UsbIpLibrary::CheckUsbService()
{
    return attached(true).has_value();
}

void UsbIpLibrary::SetCallBackOnChangeDevList(std::function<void()> callback, int pollMs)
{
    m_callback = std::move(callback);
    if (m_callback) {
        m_poll.start(pollMs);
    } else {
        m_poll.stop();
    }
}

void UsbIpLibrary::poll()
{
    // Only devices of this computer can change under it; with none there is nothing to ask.
    if (m_lastAttached.isEmpty() && m_added.isEmpty())
        return;
    // Copied first because attached() overwrites m_lastAttached. Changes are measured against the
    // last successful reading, whoever asked for it.
    const QSet<QString> before = m_lastAttached;
    const auto now = attached(true);
    // No answer is not treated as a change, so a service that is briefly silent does not look like
    // a detach of all devices.
    if (now && *now != before && m_callback)
        m_callback();
}

std::optional<QSet<QString>> UsbIpLibrary::attached(bool fresh)
{
    const qint64 t = monotonicClock().elapsed();
    // After an attach or detach m_attachedAt is -1, which forces a new question even within the
    // 200 ms.
    if (!fresh && m_attachedAt >= 0 && t - m_attachedAt < 200)
        return m_lastAttached;
    const QStringList reply = m_service->command(QStringLiteral("usbip_status"), timeoutMs);
    // A failure leaves the last known set and its time as they were.
    if (reply.isEmpty() || !reply.first().startsWith(QLatin1String("OK,")))
        return std::nullopt;
    QSet<QString> keys;
    for (const QString &l : reply.mid(1)) {
        // Fields after the third are ignored, and lines with fewer than three are skipped.
        const QStringList f = l.split(u' ');
        if (f.size() >= 3)
            keys.insert(f[0] + u' ' + f[1] + u' ' + f[2]);
    }
    m_lastAttached = keys;
    m_attachedAt = monotonicClock().elapsed();
    return keys;
}

std::optional<QList<usbip::Device>> UsbIpLibrary::ReadDeviceList(const QString &server, quint16 port,
                                                                 int timeoutMs)
{
    const QHostAddress address(server);
    // The server must be given as an IPv4 literal; a host name or an IPv6 address is refused
    // before any connection is made.
    if (address.isNull() || address.protocol() != QAbstractSocket::IPv4Protocol)
        return std::nullopt;
    const QDeadlineTimer deadline(timeoutMs);
    QTcpSocket s;
    // The device's USB/IP server is reached through the tunnel, never through the portal's proxy.
    s.setProxy(QNetworkProxy::NoProxy);
    s.connectToHost(address, port);
    if (!s.waitForConnected(int(deadline.remainingTime())))
        return std::nullopt;
    s.write(usbip::EncodeDevlistRequest());
    QByteArray in;
    // The collected bytes are decoded again from the start after each read. A result other than Ok
    // or Bad means the reply is still incomplete.
    for (;;) {
        const usbip::DevlistReply r = usbip::DecodeDevlistReply(in);
        if (r.result == usbip::Decoded::Ok)
            return r.devices;
        if (r.result == usbip::Decoded::Bad)
            return std::nullopt;
        if (deadline.hasExpired() || !s.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            return std::nullopt;
        in += s.readAll();
    }
}

QString UsbIpLibrary::DeviceName(const usbip::Device &d)
{
    // Class 0 at device level leaves the class to the interfaces, so the first one is used: vendor
    // 0x1234, product 0x00AB and a first interface of class 0x08 give "USB 1234:00ab (mass
    // storage)".
    const quint8 cls =
        d.deviceClass != 0 || d.interfaces.isEmpty() ? d.deviceClass : d.interfaces.first().cls;
    return QStringLiteral("USB %1:%2 (%3)")
        .arg(d.idVendor, 4, 16, QLatin1Char('0'))
        .arg(d.idProduct, 4, 16, QLatin1Char('0'))
        .arg(className(cls));
}

bool UsbIpLibrary::ClientEnumAvailRemoteDevOnServer(const QString &server, quintptr &handle)
{
    const auto devices = ReadDeviceList(server, serverPort, timeoutMs);
    if (!devices)
        return false;
    // Handles count up from 1, so 0 can mean "no enumeration" to the caller. On failure the
    // caller's handle is left unchanged. The stored devices are a snapshot that later changes on
    // the server do not touch.
    handle = m_nextHandle++;
    m_enums.insert(handle, Enumeration{server, *devices});
    return true;
}

void UsbIpLibrary::ClientRemoveEnumOfRemoteDev(quintptr handle)
{
    m_enums.remove(handle);
}

// The one place where handle and index are checked; the methods below rely on its null result. The
// pointer leads into the stored enumeration and is valid only while that is kept. The server text
// is written on success only.
const usbip::Device *UsbIpLibrary::device(quintptr handle, int index, QString *server) const
{
    const auto it = m_enums.constFind(handle);
    if (it == m_enums.constEnd() || index < 0 || index >= it->devices.size())
        return nullptr;
    *server = it->server;
    return &it->devices.at(index);
}

bool UsbIpLibrary::ClientGetRemoteDevName(quintptr handle, int index, QString &name)
{
    QString server;
    const usbip::Device *d = device(handle, index, &server);
    if (!d)
        return false;
    name = DeviceName(*d);
    return true;
}

void UsbIpLibrary::ClientGetRemoteDevNetSettings(quintptr handle, int index, QString &setting)
{
    QString server;
    const usbip::Device *d = device(handle, index, &server);
    // The form "server:bus id" is what SplitUsbNetSetting cuts apart; an IPv4 server has no colon,
    // so the first one is the separator.
    setting = d ? server + u':' + QString::fromLatin1(d->busId) : QString();
}

bool UsbIpLibrary::ClientGetStateRemoteDev(quintptr handle, int index, qint32 &state, QString &stateText)
{
    QString server;
    const usbip::Device *d = device(handle, index, &server);
    if (!d)
        return false;
    const QString k = key(server, d->busId);
    // The cached answer lets a refresh over many rows ask the service once instead of once per
    // row. Without an answer no device counts as attached.
    const auto now = attached();
    const bool isAttached = now && now->contains(k);
    // False means "not in this computer's list", which Connect2Port takes as the sign to add the
    // device first.
    if (!isAttached && !m_added.contains(k))
        return false;
    state = isAttached ? StateConnected : StateNotConnected;
    stateText = isAttached                    ? HolderThisComputer
                : m_heldElsewhere.contains(k) ? HolderOtherComputer
                                              : QString();
    return true;
}

bool UsbIpLibrary::ClientAddRemoteDev(quintptr handle, int index)
{
    QString server;
    const usbip::Device *d = device(handle, index, &server);
    if (!d)
        return false;
    // Changes the local list only and asks nothing of the service; adding a device twice has no
    // effect.
    m_added.insert(key(server, d->busId));
    return true;
}

bool UsbIpLibrary::ClientStartRemoteDev(quintptr handle, int index)
{
    QString server;
    const usbip::Device *d = device(handle, index, &server);
    if (!d)
        return false;
    const QString k = key(server, d->busId);
    // Import (connect + reply) and the wait for vhci_hcd take up to three time-outs in the service.
    const QStringList reply = m_service->command(QStringLiteral("usbip_attach ") + k, 4 * timeoutMs);
    const QString first = reply.value(0);
    // Dropped even when the attach failed, so the next state read shows what the service really
    // holds.
    m_attachedAt = -1;
    // This reply marks the device as held by another computer; any other outcome clears the mark.
    if (first == QLatin1String("FAIL,-4"))
        m_heldElsewhere.insert(k);
    else
        m_heldElsewhere.remove(k);
    const bool ok = first.startsWith(QLatin1String("OK,"));
    // Remembered by key, not by handle, so DetachAllStarted can still find the device after its
    // enumeration is gone.
    if (ok)
        m_started.insert(k);
    return ok;
}

bool UsbIpLibrary::ClientStopRemoteDev(quintptr handle, int index)
{
    QString server;
    const usbip::Device *d = device(handle, index, &server);
    if (!d)
        return false;
    const QString k = key(server, d->busId);
    const QStringList reply = m_service->command(QStringLiteral("usbip_detach ") + k, timeoutMs);
    m_attachedAt = -1;
    // FAIL,-9: the service holds it no longer (the kernel let it go): nothing left to detach.
    if (reply.value(0) == QLatin1String("OK") || reply.value(0) == QLatin1String("FAIL,-9"))
        m_started.remove(k);
    // "FAIL,-9" clears the started entry above but still returns false, as this call detached
    // nothing.
    return reply.value(0) == QLatin1String("OK");
}

bool UsbIpLibrary::DetachAllStarted()
{
    bool any = false;
    // Looping over a copy allows entries to be removed from m_started meanwhile. Keys whose detach
    // is not confirmed stay there for the next call.
    const QSet<QString> keys = m_started;
    for (const QString &k : keys) {
        const QStringList reply = m_service->command(QStringLiteral("usbip_detach ") + k, timeoutMs);
        if (reply.value(0) == QLatin1String("OK"))
            any = true;
        if (reply.value(0) == QLatin1String("OK") || reply.value(0) == QLatin1String("FAIL,-9"))
            m_started.remove(k);
    }
    m_attachedAt = -1;
    return any;
}

// Forgets the local entry without detaching; an attached device goes on being reported as
// connected.
void UsbIpLibrary::ClientRemoveRemoteDev(quintptr handle, int index)
{
    QString server;
    const usbip::Device *d = device(handle, index, &server);
    if (d)
        m_added.remove(key(server, d->busId));
}
