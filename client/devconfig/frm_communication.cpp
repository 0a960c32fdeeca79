/*
 * Sends requests to the units over a UDP socket that is opened when needed, and waits for their
 * replies. SndCommand clears the received classes and notes which reply is expected; WaitForData
 * then runs events until readPending has taken a datagram and handleDatagram has found it to
 * match, or the time is up. So a send must come before its wait, and GlobalRecData belongs to the
 * request only when bTimeOutWaitForData is false. The reading, control and transfer methods switch
 * the socket off when they end, and the next send opens it again on m_bindIp. A scan does not
 * wait: its records come in later through Scanlist and CallScan.
 */
#include "client/devconfig/frm_communication.h"

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QNetworkInterface>
#include <QUdpSocket>

namespace {
constexpr int ReceiveBufferSize = 81960;
constexpr int ReplyWaitMs = 2000;
// WaitForData takes a quint16, so a wait can be 65535 ms at most; this one just fits.
constexpr int ActivationWaitMs = 60000;
constexpr int KeepAliveMs = 3000;
// File bytes in one content request, to which the serial number, its zero byte and the 4-byte
// header are added. With a 10-character serial number a full frame has 1000 + 11 + 4 = 1015 bytes,
// which stays within one ordinary Ethernet packet.
constexpr int BlockSize = 1000;
constexpr qint64 MaxDatagramSize = 65535;
} // namespace

TFrm_Communication::TFrm_Communication(QObject *parent)
    : QObject(parent)
{
    // The time-out fires once for each wait, while the keep-alive timer repeats. A wait of
    // ReplyWaitMs is over before the first 3000 ms tick, so keep-alives go out only during longer
    // waits such as the activation.
    TimerTimeout.setSingleShot(true);
    TimerHolePunshing.setInterval(KeepAliveMs);
    connect(&TimerTimeout, &QTimer::timeout, this, [this] { bTimeOutWaitForData = true; });
    connect(&TimerHolePunshing, &QTimer::timeout, this, &TFrm_Communication::holePunchTick);
}

TFrm_Communication::~TFrm_Communication()
{
    // The socket is a child of this object as well, so it is freed even if no event loop runs its
    // deleteLater any more.
    ServerActive(false, QString());
}

bool TFrm_Communication::active() const
{
    return m_socket && m_socket->state() == QAbstractSocket::BoundState;
}

bool TFrm_Communication::ServerActive(bool _active, const QString &_binding_ip)
{
    // Remembered only when switching on: the many calls with false and an empty address must not
    // lose the adapter that the next send opens the socket on.
    if (_active)
        m_bindIp = _binding_ip;
    bool ok = true;
    if (m_socket) {
        // Closing gives the port back at once; a bind below would otherwise fail against the old
        // socket, as the port is not shared. Deleting is put off because a scan receiver may call
        // this from inside the socket's own readyRead.
        m_socket->close();
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    if (_active) {
        m_socket = new QUdpSocket(this);
        m_socket->setProxy(QNetworkProxy::NoProxy); // the units are on the local network
        // Text that is empty or no IPv4 address fails the test before any bind is tried.
        const QHostAddress address(m_bindIp);
        // Bound to the adapter's address: a limited broadcast from it leaves by that adapter.
        // The port is this socket's alone: another program (another user's) can neither bind it
        // beside it and take the units' replies, nor hold it so that the replies go to it.
        ok = !address.isNull() && address.protocol() == QAbstractSocket::IPv4Protocol &&
             m_socket->bind(address, UnitClientPort, QUdpSocket::DontShareAddress);
        if (ok) {
            // Replies are taken from the units only, never from a program on this PC (unless the
            // socket is on loopback, where the units are programs of this PC).
            m_ownAddresses.clear();
            if (!address.isLoopback())
                for (const QHostAddress &a : QNetworkInterface::allAddresses())
                    if (a.protocol() == QAbstractSocket::IPv4Protocol)
                        m_ownAddresses.append(a.toIPv4Address());
            // Set after the bind, since Qt applies the option to the native socket, which exists
            // only from then on.
            m_socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, ReceiveBufferSize);
            connect(m_socket, &QUdpSocket::readyRead, this, &TFrm_Communication::readPending);
        } else {
            AddDebug(QStringLiteral("Server: cannot open ") + m_bindIp + QStringLiteral(":") +
                     QString::number(UnitClientPort) +
                     (m_socket ? QStringLiteral(" (") + m_socket->errorString() + QStringLiteral(")")
                               : QString()));
            m_socket->deleteLater();
            m_socket = nullptr;
        }
    }
    AddDebug(QStringLiteral("Server: Active = ") + (active() ? QStringLiteral("1") : QStringLiteral("0")) +
             QStringLiteral(", IP = ") + m_bindIp);
    // Each switch, on or off, drops the scan's receiver. Callers that only reopen the socket save
    // it first and put it back.
    CallScan = nullptr;
    return ok;
}

void TFrm_Communication::SetBroadcastIP(const QString &_broadcast_ip)
{
    // Whatever address is given, requests go to the limited broadcast. Before the first call
    // vBroadcastIP is empty, which the send methods turn into the same address.
    Q_UNUSED(_broadcast_ip)
    vBroadcastIP = LimitedBroadcast;
}

bool TFrm_Communication::SndCommand(const QString &_ip, quint16 _port, quint8 _cmd, quint8 _subcmd,
                                    const QByteArray &_param)
{
    const QByteArray frame = BuildFrame(_cmd, _subcmd, _param);
    // Cleared before the send, or the classes left by the previous reply would end the next wait
    // at once. The expected reply is derived from the request's own codes.
    bReceivedCMD = tCMDNone;
    bReceivedSubCMD = tSubCMDNone;
    m_expected = ExpectedReplyFor(_cmd, _subcmd);
    if (!active()) {
        auto keep = CallScan;
        if (!ServerActive(true, m_bindIp))
            return false;
        CallScan = keep; // switching on for a send keeps the scan's receiver
    }
    const QString ip = _ip.isEmpty() ? LimitedBroadcast : _ip;
    AddDebug(QStringLiteral("Send CMD: Active = 1, IP = ") + m_bindIp + QStringLiteral(" to ") + ip +
             QStringLiteral(":") + QString::number(_port));
    // The target is kept for two users: holePunchTick sends its keep-alives there, and readPending
    // checks a datagram's sender against it.
    vLastIP = ip;
    vLastPort = _port;
    // True means the whole frame was handed to the network, not that a unit got it.
    return m_socket->writeDatagram(frame, QHostAddress(ip), _port) == frame.size();
}

// Leaves the expected reply, the received classes and the last target as they are, so it can be
// sent in the middle of a wait without disturbing it.
bool TFrm_Communication::SndKeepAlive(const QString &_ip, quint16 _port)
{
    if (!active()) {
        auto keep = CallScan;
        if (!ServerActive(true, m_bindIp))
            return false;
        CallScan = keep;
    }
    const QString ip = _ip.isEmpty() ? LimitedBroadcast : _ip;
    AddDebug(QStringLiteral("Send KeepAlive: Active = 1, IP = ") + m_bindIp + QStringLiteral(" to ") + ip +
             QStringLiteral(":") + QString::number(_port));
    // The frame has no payload and is the four bytes 00 02 00 00.
    const QByteArray frame = BuildFrame(UnitCode::KeepAlive, 0);
    return m_socket->writeDatagram(frame, QHostAddress(ip), _port) == frame.size();
}

bool TFrm_Communication::CMD_KeepAlive(const QString &_serialnb)
{
    Q_UNUSED(_serialnb)
    return SndKeepAlive(vBroadcastIP, UnitPort);
}

// Needs a SndCommand before it: without one, the classes of the last reply are still set and the
// wait returns at once.
void TFrm_Communication::WaitForData(quint16 _timeout)
{
    TimerTimeout.setInterval(_timeout);
    bTimeOutWaitForData = false;
    TimerTimeout.start();
    TimerHolePunshing.start();
    // Events are processed one pass at a time until the reply or the time-out has come: the
    // pass that handles either returns by itself, so no wake-up of the loop is needed for it
    // (an exec() and quit() pair costs two more system calls for every block of a transfer).
    QEventLoop loop;
    m_wait = &loop;
    // WaitForMoreEvents sleeps until something happens, so the loop takes no processor time, and
    // the running timer makes sure it wakes. User input is handled here too, so other code may
    // call into this object before the wait is over.
    while (bReceivedCMD == tCMDNone && bReceivedSubCMD == tSubCMDNone && !bTimeOutWaitForData)
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    m_wait = nullptr;
    TimerTimeout.stop();
    TimerHolePunshing.stop();
}

void TFrm_Communication::holePunchTick()
{
    // Stopped and started again so that the next interval counts from the end of this send.
    TimerHolePunshing.stop();
    SndKeepAlive(vLastIP, vLastPort);
    TimerHolePunshing.start();
}

void TFrm_Communication::readPending()
{
    // One datagram for each readyRead: reading it enables the socket's notifier again, so a
    // further datagram waiting behind it raises readyRead once more. It is read into a buffer
    // kept for the purpose that takes the largest datagram, instead of asking the socket for
    // each one's size first or allocating that much for each.
    if (!m_socket)
        return;
    // Grows on the first datagram only; later calls find the size right and allocate nothing.
    if (m_receiveBuffer.size() != MaxDatagramSize)
        m_receiveBuffer.resize(MaxDatagramSize);
    QHostAddress sender;
    const qint64 n = m_socket->readDatagram(m_receiveBuffer.data(), MaxDatagramSize, &sender);
    // Only a failed read is negative. An empty datagram gives 0 and goes on to handleDatagram,
    // which turns it away as too short.
    if (n < 0)
        return;
    // A request to one unit is answered by that unit only; a broadcast by the units on the
    // network, never by this PC itself.
    const quint32 from = sender.toIPv4Address();
    const QHostAddress asked(vLastIP);
    const bool unicast = !vLastIP.isEmpty() && vLastIP != LimitedBroadcast && !asked.isNull();
    if ((unicast && from != asked.toIPv4Address()) || m_ownAddresses.contains(from)) {
        AddDebug(QStringLiteral("UDPRead: datagram from ") + sender.toString() +
                 QStringLiteral(" ignored: not a unit that was asked"));
        return;
    }
    // Copies just the n bytes received, because the buffer is overwritten by the next datagram
    // while GlobalRecData may still hold this one.
    handleDatagram(QByteArray(m_receiveBuffer.constData(), n));
}

void TFrm_Communication::handleDatagram(const QByteArray &d)
{
    // The two length bytes and the two codes are read below without further checks, so they must
    // be there.
    if (d.size() < 4) {
        AddDebug(QStringLiteral("UDPRead: unrecognized telegram"));
        return;
    }
    AddDebug(QStringLiteral("UDPRead: CMD%1:%2").arg(quint8(d.at(2))).arg(quint8(d.at(3))));
    const ReplyClass c = ClassifyReply(d);
    if (c.cmd == tCMDNone)
        return;
    // Scan replies are taken whatever reply is awaited: one broadcast is answered by many units,
    // and each answer brings a record of its own.
    if (c.scan) {
        const ScanParse p = ParseScanReply(d);
        for (const QString &line : p.trace)
            AddDebug(line);
        if (p.unit) {
            Scanlist.append(*p.unit);
            if (CallScan)
                CallScan(*p.unit);
            if (m_seenAddresses.contains(p.unit->ip))
                emit warning(QStringLiteral("Attention"),
                             QStringLiteral("Attention: There are Devices with the same IP-Address!"));
            m_seenAddresses.append(p.unit->ip);
        }
    }
    // Only a reply of the request's own command and sub-command ends a wait and is kept for it;
    // a late reply to an earlier request or another sender's datagram is traced and ignored.
    if (!m_expected.matches(c)) {
        if (!c.scan)
            AddDebug(QStringLiteral("UDPRead: not the awaited reply, ignored"));
        return;
    }
    // Only readings and wildcard replies carry text to keep. After other replies GlobalRecData
    // still holds the earlier datagram.
    if (c.keep)
        GlobalRecData = d;
    // Setting these is what ends the loop in WaitForData, once this handler has returned.
    bReceivedCMD = c.cmd;
    bReceivedSubCMD = c.sub;
}

bool TFrm_Communication::CMD_RD_allParams()
{
    // Emptied before the request, so that units found by an earlier scan are neither listed again
    // nor reported as duplicates. True means only that the request went out; the units answer
    // later, while the event loop runs.
    m_seenAddresses.clear();
    Scanlist.clear();
    return SndCommand(LimitedBroadcast, UnitPort, UnitCode::Reading, UnitCode::SubAllParams, {});
}

bool TFrm_Communication::ScanNetwork(TOnScanList _callscan)
{
    // Set before the send. If the send has to open the socket, SndCommand carries the receiver
    // over that switch.
    CallScan = std::move(_callscan);
    return CMD_RD_allParams();
}

namespace {
// Sends a reading request and waits for its reply text.
template<typename Send> bool ReadText(TFrm_Communication &c, Send send, QString &out, const QString &what)
{
    // The caller's send runs in here, so that send, wait and switching off stay in one order. True
    // means a matching reply came; its text is still empty if GetData2Str refuses the length.
    // Without a reply, out keeps its old value.
    bool ok = false;
    if (send()) {
        c.WaitForData(ReplyWaitMs);
        if (!c.bTimeOutWaitForData) {
            out = GetData2Str(c.GlobalRecData);
            c.AddDebug(what + QStringLiteral(": ") + out);
            ok = true;
        }
    }
    // Reached on success and failure alike, so the port is not held between readings.
    c.ServerActive(false, QString());
    return ok;
}
} // namespace

bool TFrm_Communication::CMD_RD_Serialnumber(const QString &_serialnb, QString &serialnb)
{
    return ReadText(
        *this,
        [&] {
            return SndCommand(vBroadcastIP, UnitPort, UnitCode::ReadingId, UnitCode::SubSerial,
                              SerialPayload(_serialnb));
        },
        serialnb, QStringLiteral("CMD_RD_Serialnumber"));
}

bool TFrm_Communication::CMD_RD_LAN(const QString &_serialnb, QString &lanip)
{
    // Cleared first so that no address from an earlier call survives a failure. An empty serial
    // number is refused, but the socket is still switched off as on the other ways out.
    lanip.clear();
    if (_serialnb.isEmpty()) {
        ServerActive(false, QString());
        return false;
    }
    return ReadText(
        *this,
        [&] {
            return SndCommand(vBroadcastIP, UnitPort, UnitCode::ReadingId, UnitCode::SubLan,
                              SerialPayload(_serialnb));
        },
        lanip, QStringLiteral("CMD_RD_LAN"));
}

bool TFrm_Communication::CMD_RD_Firmware(const QString &_serialnb, QString &version)
{
    return ReadText(
        *this,
        [&] {
            return SndCommand(vBroadcastIP, UnitPort, UnitCode::ReadingId, UnitCode::SubFirmware,
                              SerialPayload(_serialnb));
        },
        version, QStringLiteral("CMD_RD_Firmware"));
}

bool TFrm_Communication::CMD_WR_IP_MASK(const QString &_serialnb, quint8 a, quint8 b, quint8 c, quint8 d,
                                        quint8 m1, quint8 m2, quint8 m3, quint8 m4)
{
    QByteArray p;
    for (quint8 v : {a, b, c, d, m1, m2, m3, m4})
        p.append(char(v));
    return SndCommand(_serialnb, UnitPort, UnitCode::Write, UnitCode::SubIpMask, p);
}

bool TFrm_Communication::CMD_Apply_IP_MASK(const QString &_serialnb)
{
    // This sub-command has no reply class of its own, so the expected reply is the write class
    // with tSubCMDNone.
    return SndCommand(_serialnb, UnitPort, UnitCode::Write, UnitCode::SubApplyIpMask, {});
}

void TFrm_Communication::CMD_Reboot(const QString &_serialnb)
{
    SndCommand(vBroadcastIP, UnitPort, UnitCode::Control, UnitCode::SubReboot, SerialPayload(_serialnb));
    // The wait gives the unit time to answer while the socket is open, but its outcome is not
    // reported. Without an answer the call takes about 2 seconds.
    WaitForData(ReplyWaitMs);
    ServerActive(false, QString());
}

bool TFrm_Communication::CMD_CTRL_Wildcard(const QString &_serialnb, int timeout, const QString &command,
                                           QString &response)
{
    bool ok = false;
    // The zero byte after the serial number separates it from the command, which has no end mark:
    // "A1" and "ls" give 41 31 00 6C 73.
    if (SndCommand(vBroadcastIP, UnitPort, UnitCode::Control, UnitCode::SubWildcard,
                   SerialPayload(_serialnb) + TextBytes(command))) {
        // Limited before the cast, which would wrap: 70000 becomes 65535 here instead of 4464.
        WaitForData(quint16(qBound(0, timeout, 65535)));
        if (!bTimeOutWaitForData) {
            response = GetData2Str(GlobalRecData);
            AddDebug(QStringLiteral("CMD_CTRL_Wildcard: ") + response);
            ok = true;
        }
    }
    ServerActive(false, QString());
    return ok;
}

bool TFrm_Communication::CMD_StartFileTransfer(const QString &_serialnb, const QString &_filename)
{
    AddDebug(QStringLiteral("CMD_StartFileTransfer: ") + _serialnb + QStringLiteral(", File :") + _filename);
    bool ok = false;
    // Unlike a wildcard command, the file name is closed by a zero byte of its own.
    if (SndCommand(vBroadcastIP, UnitPort, UnitCode::FileTransfer, UnitCode::SubStart,
                   SerialPayload(_serialnb) + TextBytes(_filename) + QByteArray(1, '\0'))) {
        WaitForData(ReplyWaitMs);
        // Any reply of the right class counts as success; its payload is not looked at.
        ok = !bTimeOutWaitForData;
    }
    ServerActive(false, QString());
    return ok;
}

bool TFrm_Communication::CMD_ContFileTransfer(const QString &_serialnb, const QString &_filename)
{
    QFile file(_filename);
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) {
        ServerActive(false, QString());
        return false;
    }
    // Repeated in front of every block, since each one is a broadcast and must name its unit.
    const QByteArray head = SerialPayload(_serialnb);
    bool ok = true;
    // One block at a time: a block carries no number or offset, so the next is sent only after the
    // reply to the last. A file of 2500 bytes goes as 1000, 1000 and 500; an empty file sends
    // nothing and succeeds.
    for (;;) {
        const QByteArray block = file.read(BlockSize);
        if (block.isEmpty())
            break;
        if (!SndCommand(vBroadcastIP, UnitPort, UnitCode::FileTransfer, UnitCode::SubContent, head + block)) {
            ok = false;
            break;
        }
        AddDebug(QStringLiteral("CMD_ContFileTransfer: ") + _serialnb + QStringLiteral(", Bytes :") +
                 QString::number(block.size()));
        WaitForData(ReplyWaitMs);
        if (bTimeOutWaitForData) {
            ok = false;
            break;
        }
    }
    file.close();
    ServerActive(false, QString());
    return ok;
}

bool TFrm_Communication::CMD_EndFileTransfer(const QString &_serialnb, const QString &_filename)
{
    Q_UNUSED(_filename)
    AddDebug(QStringLiteral("CMD_EndFileTransfer: ") + _serialnb);
    bool ok = false;
    if (SndCommand(vBroadcastIP, UnitPort, UnitCode::FileTransfer, UnitCode::SubEnd,
                   SerialPayload(_serialnb))) {
        WaitForData(ReplyWaitMs);
        ok = !bTimeOutWaitForData;
    }
    ServerActive(false, QString());
    return ok;
}

bool TFrm_Communication::FileTransfer(const QString &_serialnb, const QString &_filename)
{
    // The steps must run in this order, and a failed one ends the transfer without sending the end
    // request. The unit is told the bare file name, while the content step needs the full local
    // path.
    if (!CMD_StartFileTransfer(_serialnb, QFileInfo(_filename).fileName()))
        return false;
    if (!CMD_ContFileTransfer(_serialnb, _filename))
        return false;
    return CMD_EndFileTransfer(_serialnb, _filename);
}

QString TFrm_Communication::ActivationCommand(const QString &fileName, int configType)
{
    // The directory is dropped, as the file lies in /var/tmp on the unit: "/home/x/a.cfg" with
    // type 1 gives "/bin/config_man.sh /var/tmp/a.cfg". Every type other than 1 gets the second
    // command.
    const QString name = QFileInfo(fileName).fileName();
    return configType == 1 ? QStringLiteral("/bin/config_man.sh /var/tmp/") + name
                           : QStringLiteral("/etc/rc.d/init.d/cfg cp_cfg /var/tmp/") + name;
}

bool TFrm_Communication::ActivateConfig(const QString &_serialnb, const QString &_devicetype,
                                        const QString &_filename, int _configtype, QString &_response)
{
    // The long wait lets the command finish on the unit; keep-alives go out about every 3 seconds
    // meanwhile.
    Q_UNUSED(_devicetype)
    return CMD_CTRL_Wildcard(_serialnb, ActivationWaitMs, ActivationCommand(_filename, _configtype),
                             _response);
}

void TFrm_Communication::AddDebug(const QString &_text)
{
    m_trace.append(_text);
    // Holds the newest 5000 lines: the 5001st pushes out the first. Listeners of traceLine still
    // get every line.
    if (m_trace.size() > 5000)
        m_trace.removeFirst();
    emit traceLine(_text);
}
