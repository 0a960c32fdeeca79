/*
 * Bridges two local virtual serial ports to a serial server: UDP requests query and switch the
 * device's interface, and one TCP connection per port carries framed data together with the line
 * states. TCP_Connect asks whether the interface is in use, reads the driver parameters, switches
 * it on and opens the socket; when that socket closes, onClosed switches it off again. Bytes from
 * the application pass through onRxChar, the send buffer and sendFrame, bytes from the device
 * through onDataAvailable and the frame walker. Waits run the event loop, so handlers can be
 * entered while another is still active, which the flags in Port and m_requestActive account for.
 */
#include "client/vcom/vcom_form.h"

#include "client/core/parameters.h"
#include "client/vpn/event_wait.h"
#include "common/log_file.h"
#include "common/text_helpers.h"

#include <QCoreApplication>
#include <QNetworkDatagram>
#include <QNetworkProxy>

namespace {

// The bound of every busy-flag wait, in rounds of the event loop.
constexpr int BusyWaitRounds = 100000;
// Bytes taken from the socket per read, as one data event of the serial server's stream.
constexpr int BlockSize = 8195;
// Blocks handled per data event before the rest is left to a fresh event.
constexpr int BlocksPerEvent = 64;

// The flag is taken by reference because handlers run by processEvents are what clears it. A flag
// that is not set returns true at once without running any event; false means it was still set
// after the last round.
bool WaitWhileSet(const bool &flag)
{
    for (int round = 0; flag && round < BusyWaitRounds; ++round)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    return !flag;
}

QString SocketStateName(QAbstractSocket::SocketState state)
{
    switch (state) {
    case QAbstractSocket::UnconnectedState:
        return QStringLiteral("Closed");
    case QAbstractSocket::HostLookupState:
        return QStringLiteral("Opened");
    case QAbstractSocket::ConnectingState:
        return QStringLiteral("Connecting");
    case QAbstractSocket::ConnectedState:
        return QStringLiteral("Connected");
    case QAbstractSocket::BoundState:
        return QStringLiteral("Bound");
    case QAbstractSocket::ListeningState:
        return QStringLiteral("Listening");
    case QAbstractSocket::ClosingState:
        return QStringLiteral("Closing");
    }
    return QStringLiteral("Invalid");
}

// The error code a closed session reports: 10053 is a connection the local network stack
// aborted (the tunnel went away, a time-out), 0 a close by either side.
int SessionCode(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::RemoteHostClosedError:
        return 0;
    case QAbstractSocket::ConnectionRefusedError:
        return 10061;
    case QAbstractSocket::HostNotFoundError:
        return 11001;
    case QAbstractSocket::NetworkError:
    case QAbstractSocket::SocketTimeoutError:
        return 10053;
    default:
        // Other errors are shifted into the same range, for example SocketAccessError (1) to
        // 10001. None of them can become 10053, the code for which onSocketError shows a message.
        return 10000 + int(error);
    }
}

QString Bool01(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

} // namespace

TForm_VCOM::TForm_VCOM(QObject *parent)
    : QObject(parent)
{
    TimerBroadcastTimeout.setSingleShot(true);
    // A coarse timer may end the wait for the device's answer up to 5 % early.
    TimerBroadcastTimeout.setTimerType(Qt::PreciseTimer);
    TimerBroadcastTimeout.setInterval(udpTimeoutMs);
    // Going back to idle is how a time-out reaches request(): its wait ends because UDPCMD
    // changed, and since the value is not tUCMDComplete the request counts as failed.
    connect(&TimerBroadcastTimeout, &QTimer::timeout, this, [this] {
        TimerBroadcastTimeout.stop();
        UDPCMD = tUCMDIdle;
    });
    // The serial server is the device's: never through the portal's proxy (an HTTP proxy cannot
    // carry UDP at all, and the application's proxy would make the bind fail).
    m_udp.setProxy(QNetworkProxy::NoProxy);
    connect(&m_udp, &QUdpSocket::readyRead, this, &TForm_VCOM::udpReadyRead);
    connect(&m_udp, &QUdpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        AddDebug(1, QStringLiteral("UDP: Exception: ") + m_udp.errorString());
    });
    connect(&m_udp, &QUdpSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
        AddDebug(1, QStringLiteral("UDP: Status: ") + SocketStateName(state));
    });
    for (int n = 1; n <= 2; ++n) {
        Port &p = port(n);
        // The number must be set before setupPort, which copies it into the signal handlers.
        p.n = n;
        setupPort(p);
    }
}

TForm_VCOM::~TForm_VCOM()
{
    for (int n = 1; n <= 2; ++n) {
        Port &p = port(n);
        // The handlers are cut off first, because abort() changes the socket's state and would
        // otherwise call onStateChanged on an object that is being destroyed. No release request
        // goes to the device from here.
        p.TCP->disconnect(this);
        p.TCP->abort();
        p.vsport->disconnect(this);
        p.vsport->Delete();
    }
}

void TForm_VCOM::message(const QString &text)
{
    AddDebug(1, text);
    if (errorMessage)
        errorMessage(text);
}

// ---------------------------------------------------------------- debug lists

void TForm_VCOM::AddDebug(int _num, const QString &_text)
{
    if (!GlobalSettings.ApplDebug)
        return;
    // Port numbers serve as list numbers: 0 and 1 share the first list, anything else goes to the
    // second. New lines enter at the front, so trimming at the back drops the oldest.
    const int list = (_num == 0 || _num == 1) ? 0 : 1;
    auto &lines = m_debug[list];
    lines.push_front({QTime::currentTime().toString(QStringLiteral("hh:mm:ss,zzz")), _text});
    const size_t max = size_t(qMax(0, GlobalSettings.ApplDebugMaxLines));
    while (lines.size() > max)
        lines.pop_back();
    emit debugLineAdded(list + 1);
}

void TForm_VCOM::clearDebug(int list)
{
    m_debug[list == 2 ? 1 : 0].clear();
    emit debugCleared(list == 2 ? 2 : 1);
}

// ---------------------------------------------------------------- UDP dialogue

QString TForm_VCOM::GetClientIP() const
{
    // The users of this text build a QHostAddress from it, which does not look names up, so it has
    // to be the text of an address.
    return VClient.IP_DNS ? VClient.DNSName : VClient.IP;
}

void TForm_VCOM::SetUDPBindingIP()
{
    QString wanted = QStringLiteral("0.0.0.0");
    if (!GlobalSettings.BindAll && !GlobalSettings.LocalIP.trimmed().isEmpty())
        wanted = GlobalSettings.LocalIP.trimmed();
    // The socket is kept while the wanted address is unchanged, and with it the local port the
    // device answers to. The comparison uses the wanted text, not the bound address, so a text
    // that is no address and falls back to any IPv4 interface does not cause a new bind on every
    // request.
    if (m_udp.state() == QAbstractSocket::BoundState && wanted == m_udpWanted)
        return;
    m_udp.close();
    m_udpWanted = wanted;
    QHostAddress address(wanted);
    if (address.isNull())
        address = QHostAddress(QHostAddress::AnyIPv4);
    m_udp.bind(address, 0);
}

// Sends one datagram and waits, with events running, until UDPCMD leaves state: udpReadyRead sets
// it to tUCMDComplete, the timer to idle. The result is true just for the first case. One request
// may run at a time, since the state, address and port are shared members; other handlers can run
// during the wait and must look at m_requestActive before starting their own.
bool TForm_VCOM::request(TUDPCMD state, const QString &ip, quint16 udpPort, const QByteArray &bytes)
{
    // The state is set before the datagram leaves, so that an answer finds the request waiting.
    UDPCMD = state;
    m_requestActive = true;
    TimerBroadcastTimeout.start(udpTimeoutMs);
    SetUDPBindingIP();
    m_requestAddress = QHostAddress(ip);
    m_requestPort = udpPort;
    // With an unusable address nothing is sent, and the call still lasts until the timer fires.
    if (m_requestAddress.isNull())
        AddDebug(1, QStringLiteral("UDP: Exception: not an address: ") + ip);
    else
        m_udp.writeDatagram(bytes, m_requestAddress, udpPort);
    // The timer ends the wait at the latest; the extra margin only guards a stopped clock.
    WaitProcessingEvents([this, state] { return UDPCMD != state; }, udpTimeoutMs + 1000);
    TimerBroadcastTimeout.stop();
    // Kept before the reset to idle, which would hide whether an answer came.
    const TUDPCMD ended = UDPCMD;
    UDPCMD = tUCMDIdle;
    m_requestPort = 0;
    m_requestActive = false;
    return ended == tUCMDComplete;
}

void TForm_VCOM::udpReadyRead()
{
    while (m_udp.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_udp.receiveDatagram();
        QHostAddress source = datagram.senderAddress();
        bool v4 = false;
        const quint32 source4 = source.toIPv4Address(&v4);
        // An IPv4 sender can be reported in its IPv6-mapped form; it is turned into plain IPv4 so
        // that it compares equal to m_requestAddress.
        if (v4)
            source = QHostAddress(source4);
        const quint16 sourcePort = quint16(datagram.senderPort());
        AddDebug(1, QStringLiteral("UDP: Received Data Length: ") + QString::number(datagram.data().size()) +
                        QStringLiteral(" From:") + source.toString());
        // After the first accepted answer the state is tUCMDComplete, so further datagrams read in
        // the same loop are dropped and cannot overwrite it.
        const bool waiting = UDPCMD != tUCMDIdle && UDPCMD != tUCMDComplete && UDPCMD != tUCMD_Search &&
                             UDPCMD != tUCMD_SetSeriell;
        // Only the device, from the port the request went to, answers a request.
        if (!waiting || source != m_requestAddress || sourcePort != m_requestPort) {
            AddDebug(1, QStringLiteral("UDP: Dropped datagram from ") + source.toString() + QLatin1Char(':') +
                            QString::number(sourcePort));
            continue;
        }
        const QString text = DriverParams::decodeReply(datagram.data());
        // The sender's port tells which interface answered: 25400 is slot 1, 25401 slot 2. From
        // another port the per-interface values stay as they are, but the request still completes.
        const int slot = sourcePort == 25400 ? 1 : sourcePort == 25401 ? 2 : 0;
        // The reply is filed by the request that is waiting, not by its content. A switch request
        // has no value to keep and goes through default, where the answer itself is the
        // confirmation.
        switch (UDPCMD) {
        case tUCMD_ReqVersion:
            VClientVersion = text;
            break;
        case tUCMD_TCPPort:
            if (slot)
                VClientTCPPort[slot] = text;
            break;
        case tUCMD_TCPActive:
            if (slot)
                VClientTCPActive[slot] = DriverParams::parseTCPActive(text);
            break;
        case tUCMDGetClIP:
            VClientIP = text;
            break;
        case tUCMDGetConnectedIP:
            if (slot)
                VClientConnectedIP[slot] = text;
            break;
        case tUCMDGetDriverParams:
            if (slot)
                VClientDriverParams[slot] = text;
            break;
        default:
            break;
        }
        UDPCMD = tUCMDComplete;
    }
}

bool TForm_VCOM::UDP_Req_TCPActive(const QString &_ip, quint16 _port)
{
    return request(tUCMD_TCPActive, _ip, _port, QByteArray("B"));
}

bool TForm_VCOM::UDP_Req_Version(const QString &_ip, quint16 _port)
{
    return request(tUCMD_ReqVersion, _ip, _port, QByteArray("A"));
}

bool TForm_VCOM::UDP_Req_TCPPort(const QString &_ip, quint16 _port)
{
    return request(tUCMD_TCPPort, _ip, _port, QByteArray("P"));
}

bool TForm_VCOM::UDP_Get_Client_IP(const QString &_ip, quint16 _port)
{
    // The length is given explicitly, so the array holds exactly these two bytes.
    return request(tUCMDGetClIP, _ip, _port, QByteArray("\x44\x01", 2));
}

bool TForm_VCOM::UDP_Get_Connected_IP(const QString &_ip, quint16 _port)
{
    return request(tUCMDGetConnectedIP, _ip, _port, QByteArray("\x44\xF0", 2));
}

bool TForm_VCOM::UDP_Get_Driverparams(const QString &_ip, quint16 _port)
{
    return request(tUCMDGetDriverParams, _ip, _port, QByteArray("\x54\x01", 2));
}

bool TForm_VCOM::UDP_Set_TCP_Seriell(const QString &_ip, quint16 _port, quint8 _active)
{
    QByteArray bytes("C");
    // Appended as a single byte, so 0 is sent as well and the datagram is two bytes long. The
    // callers pass 1 to take the interface and 0 to release it.
    bytes.append(char(_active));
    return request(tUCMD_SetTCP_Seriell, _ip, _port, bytes);
}

bool TForm_VCOM::UDP_Get_ClientParams(const QString &_ip, quint16 _port)
{
    // Both results are ignored. A request that times out leaves the text of an earlier answer in
    // place and adds its full waiting time to this call.
    UDP_Get_Client_IP(_ip, _port);
    UDP_Get_Connected_IP(_ip, _port);
    return true;
}

bool TForm_VCOM::UDP_SearchClients(quint16 _port)
{
    UDPCMD = tUCMD_Search;
    TimerBroadcastTimeout.start(udpTimeoutMs);
    SetUDPBindingIP();
    ClientList.clear();
    // Nothing in this client searches for serial servers: no broadcast leaves the PC, and the
    // wait ends with an empty list.
    Q_UNUSED(_port)
    WaitProcessingEvents([this] { return UDPCMD != tUCMD_Search; }, udpTimeoutMs + 1000);
    TimerBroadcastTimeout.stop();
    UDPCMD = tUCMDIdle;
    for (const QString &client : std::as_const(ClientList)) {
        UDP_Req_Version(client, _port);
        UDP_Req_TCPPort(client, _port);
        UDP_Get_ClientParams(client, _port);
    }
    return !ClientList.isEmpty();
}

bool TForm_VCOM::GetDriverData(int _num)
{
    if (_num != 1 && _num != 2)
        return false;
    // Works on the text stored by the last answered UDP_Get_Driverparams for this port. An empty
    // text gives false and leaves the Driver record unchanged.
    return DriverParams::parse(VClientDriverParams[_num], VClient.COM[_num].Driver);
}

// ---------------------------------------------------------------- local ports

void TForm_VCOM::setupPort(Port &p)
{
    p.vsport = new VSPort(this);
    p.TCP = new QTcpSocket(this);
    p.TCP->setProxy(QNetworkProxy::NoProxy); // the device's serial data goes direct, as its control
    // A bounded read buffer: when the local application reads slowly the device is held back by
    // TCP instead of piling bytes up in memory.
    p.TCP->setReadBufferSize(256 * 1024);
    p.VP_SndTimer.setSingleShot(true);
    // The interval is a telegram's quiet time of a few milliseconds: no coarse timer slack.
    p.VP_SndTimer.setTimerType(Qt::PreciseTimer);
    p.VP_SndTimer.setInterval(1000);
    // Timer and buffer start with the same interval; TCP_Connect replaces both from the device's
    // parameters, and they have to be changed together.
    p.buffer.configure(1000, false);
    // The handlers capture the number and look the port up when they run.
    const int n = p.n;
    connect(&p.VP_SndTimer, &QTimer::timeout, this, [this, n] {
        port(n).VP_SndTimer.stop();
        VP_SendData(n);
    });
    connect(p.vsport, &VSPort::OnRxChar, this, [this, n](int count) { onRxChar(port(n), count); });
    connect(p.vsport, &VSPort::OnOpenClose, this, [this, n](bool opened) { onOpenClose(port(n), opened); });
    connect(p.vsport, &VSPort::OnDTR, this, [this, n](bool dtr) {
        AddDebug(n, QStringLiteral("VCOM: DTR switch to:") + Bool01(dtr));
        // Stored before SendSignalsToTCP, which builds the line state from FDTR and FRTS.
        port(n).FDTR = dtr;
        SendSignalsToTCP(n);
    });
    connect(p.vsport, &VSPort::OnRTS, this, [this, n](bool rts) {
        AddDebug(n, QStringLiteral("VCOM: RTS switch to:") + Bool01(rts));
        port(n).FRTS = rts;
        SendSignalsToTCP(n);
    });
    connect(p.vsport, &VSPort::OnBaudRate, this, [this, n](int rate) {
        AddDebug(n, QStringLiteral("VCOM: Baudrate changed to :") + QString::number(rate));
    });
    connect(p.vsport, &VSPort::OnLineControl, this, [this, n](int word, int stop, int parity) {
        static const char *const stops[] = {"1", "1.5", "2"};
        static const char *const parities[] = {"None", "Odd", "Even", "Mark", "Space"};
        // The values from the port are limited to the bounds of the tables, so an unknown one
        // shows the nearest entry instead of reading outside them.
        AddDebug(n, QStringLiteral("Data:") + QString::number(word) + QStringLiteral(" Stopbit:") +
                        QLatin1StringView(stops[qBound(0, stop, 2)]) + QStringLiteral(" Parity:") +
                        QLatin1StringView(parities[qBound(0, parity, 4)]));
    });
    connect(p.vsport, &VSPort::OnHandflow, this, [this, n](int hand, int flow, int xon, int xoff) {
        QString line = QStringLiteral("VCOM: Flowcontrol changed : ") + QString::number(hand);
        if (n == 1)
            line += QStringLiteral(" : ") + QString::number(flow) + QStringLiteral(" Xon:") +
                    QString::number(xon) + QStringLiteral(" Xoff:") + QString::number(xoff);
        AddDebug(n, line);
    });
    connect(p.vsport, &VSPort::OnSpecialChars, this,
            [this, n](int eof, int err, int brk, int ev, int xon, int xoff) {
                AddDebug(n, QStringLiteral("VCOM: Special character receivedEofChar:") +
                                QString::number(eof) + QStringLiteral("-ErrorChar:") + QString::number(err) +
                                QStringLiteral("-BreakChar:") + QString::number(brk) +
                                QStringLiteral("-EventChar:") + QString::number(ev) +
                                QStringLiteral("-XOnChar:") + QString::number(xon) +
                                QStringLiteral("-XOffChar:") + QString::number(xoff));
            });
    connect(p.vsport, &VSPort::OnTimeouts, this,
            [this, n] { AddDebug(n, QStringLiteral("VCOM: Timeoutes changed")); });
    connect(p.vsport, &VSPort::outputDrained, this, [this, n] {
        Port &q = port(n);
        if (q.readPaused) {
            // Cleared before the call, because onDataAvailable may find the queue too full again
            // and set it anew.
            q.readPaused = false;
            onDataAvailable(q);
        }
    });
    connect(p.TCP, &QTcpSocket::stateChanged, this,
            [this, n](QAbstractSocket::SocketState state) { onStateChanged(port(n), state); });
    connect(p.TCP, &QTcpSocket::readyRead, this, [this, n] { onDataAvailable(port(n)); });
    connect(p.TCP, &QTcpSocket::errorOccurred, this,
            [this, n](QAbstractSocket::SocketError error) { onSocketError(port(n), error); });
}

bool TForm_VCOM::VP_OpenPort(int n, const QString &_port)
{
    Port &p = port(n);
    ReadSerialPorts();
    p.TcpReceiveInProgress = false;
    // This object's own port goes first; otherwise the check below could take it for a port held
    // by someone else.
    if (p.vsport->created())
        p.vsport->Delete();
    bool ok = false;
    int number = DigitsOnly(_port).toInt(&ok);
    // A text without a usable number falls back to COM8.
    if (!ok)
        number = 8;
    const auto present = [number] { return SerialPortExists(number) || VSPort::NameHeldByAnother(number); };
    // The name gets a second chance: after a bus reset, a pause and a fresh port list the check
    // runs again, and just a name still present then is reported as in use.
    if (present()) {
        VSPort::ResetBus();
        FixedDelay(resetBusPauseMs);
        ReadSerialPorts();
    }
    if (present()) {
        p.boxColor = PortBoxColor::Red;
        emit portChanged(n);
        message(QStringLiteral("The virtual COM port is already in use: ") + _port);
        AddDebug(n, QStringLiteral("VCOM: Portnumber is in use :") + _port);
        VSPort::ResetBus();
        return false;
    }
    if (p.vsport->CreatePortEx(QStringLiteral("COM") + QString::number(number))) {
        p.boxColor = PortBoxColor::Green;
        emit portChanged(n);
        AddDebug(n, QStringLiteral("VCOM: Create Port:") + _port);
        LogAdd(QStringLiteral("VCOM%1: port %2 created as %3").arg(n).arg(_port, p.vsport->portPath()));
        return true;
    }
    AddDebug(n, QStringLiteral("VCOM: Failed to create Port:") + _port);
    p.boxColor = PortBoxColor::Red;
    emit portChanged(n);
    message(QStringLiteral(
                "The virtual COM port could not be created. Please check if this port is already in use: ") +
            _port);
    VSPort::ResetBus();
    return false;
}

bool TForm_VCOM::VP_Clean_up(int n)
{
    Port &p = port(n);
    const bool ok = p.vsport->Delete();
    AddDebug(n, ok ? QStringLiteral("VCOM: Delete Port") : QStringLiteral("VCOM: Failed to delete Port"));
    // The box turns neutral even when the deletion failed; the caller learns of that from the
    // result.
    p.boxColor = PortBoxColor::Neutral;
    emit portChanged(n);
    return ok;
}

void TForm_VCOM::onOpenClose(Port &p, bool opened)
{
    AddDebug(p.n, opened ? QStringLiteral("VCOM: Port opened") : QStringLiteral("VCOM: Port closed"));
    LogAdd(QStringLiteral("VCOM%1: %2 %3").arg(p.n).arg(p.vsport->portPath(), opened ? "opened" : "closed"));
    // The wiring is applied at each opening, and for a port whose wiring setting is on; other
    // ports keep the driver's own behaviour.
    if (opened) {
        const tGlobal &g = GlobalSettings;
        if (p.n == 1 && g.VCOM1_WIRING)
            p.vsport->SetWiring(g.VCOM1_WIRE_DTR, g.VCOM1_WIRE_RTS, g.VCOM1_WIRE_OUT1, g.VCOM1_WIRE_OUT2);
        if (p.n == 2 && g.VCOM2_WIRING)
            p.vsport->SetWiring(g.VCOM2_WIRE_DTR, g.VCOM2_WIRE_RTS, g.VCOM2_WIRE_OUT1, g.VCOM2_WIRE_OUT2);
    }
    emit portChanged(p.n);
}

// ---------------------------------------------------------------- connect and close

bool TForm_VCOM::TCP_Connect(int n)
{
    Port &p = port(n);
    const quint16 udpPort = UdpPortOf(n);
    const QString host = GetClientIP();
    const QString tcpPort = VClient.COM[n].TCPPort;
    // fail() reads this by reference: before the interface was switched on there is nothing to
    // release, afterwards a failed connect has to switch it off again.
    bool switchedOn = false;
    const auto fail = [&] {
        message(QStringLiteral("Connection to the serial COM/TCP service on ") + host + QLatin1Char(':') +
                tcpPort +
                QStringLiteral(
                    " could not be established. Please check the serial COM settings on your device."));
        if (switchedOn)
            UDP_Set_TCP_Seriell(host, udpPort, 0);
        return false;
    };

    // Drops the beginning of a frame left from an earlier connection, which would misalign the new
    // stream.
    p.walker.reset();
    // The first request also shows whether the device answers at all. Without an answer the method
    // ends here, before anything on the device was changed.
    if (!UDP_Req_TCPActive(host, udpPort)) {
        message(QStringLiteral("Connection to the serial COM/UDP service on ") + host +
                QStringLiteral(
                    " could not be established. Please check the serial COM settings on your device."));
        return false;
    }
    VClient.COM[n].TCPActive = VClientTCPActive[n] != 0;
    if (VClient.COM[n].TCPActive) {
        UDP_Get_ClientParams(host, udpPort);
        VClient.COM[n].ConnectedIP = VClientConnectedIP[n];
        if (!GlobalSettings.VCOM_overwrite_connection) {
            const QString question =
                QStringLiteral("This device is already in use by another computer with IP = ") +
                VClient.COM[n].ConnectedIP +
                QStringLiteral("\r\nWould you like to overwrite this connection?");
            AddDebug(n, question);
            // Without an askYesNo handler the answer counts as no, so another computer's
            // connection is not taken over unasked.
            if (!askYesNo || !askYesNo(question))
                return false;
        }
        // The other computer's use is ended first, and the pause gives the device time before the
        // interface is taken again below.
        UDP_Set_TCP_Seriell(host, udpPort, 0);
        FixedDelay(takeOverPauseMs);
    }
    UDP_Get_Driverparams(host, udpPort);
    GetDriverData(n);
    const tTreiberparam &driver = VClient.COM[n].Driver;
    // A timing value of 20 with a TreiberMulti of 1.5 gives 30 ms. A result of 0 makes the buffer
    // send each read at once, so the timer is not needed then.
    const int interval =
        SendBuffer::sendInterval(driver.Site[0][DriverParams::TimingValue1], GlobalSettings.TreiberMulti);
    p.buffer.configure(interval, SendBuffer::sendsEachRead(n, driver.ID));
    p.VP_SndTimer.setInterval(qMax(0, interval));
    UDP_Set_TCP_Seriell(host, udpPort, 1);
    // Set whether or not the request was answered: the device may have switched although its
    // answer was lost, and releasing it once too often is the cheaper case.
    switchedOn = true;

    bool portOk = false;
    const int remotePort = tcpPort.trimmed().toInt(&portOk);
    const QHostAddress remote(host);
    // The range check keeps the later conversion to quint16 exact; 65536 would otherwise turn into
    // 0.
    if (!portOk || remotePort <= 0 || remotePort > 65535 || remote.isNull())
        return fail();
    const QString local = GlobalSettings.BindAll || GlobalSettings.LocalIP.trimmed().isEmpty()
                              ? QStringLiteral("0.0.0.0")
                              : GlobalSettings.LocalIP.trimmed();
    if (p.TCP->state() != QAbstractSocket::UnconnectedState)
        p.TCP->abort();
    if (local != QLatin1StringView("0.0.0.0") && !p.TCP->bind(QHostAddress(local), 0))
        return fail();
    const bool noDelay = n == 1 ? GlobalSettings.TCPNODELAY1 : GlobalSettings.TCPNODELAY2;
    p.TCP->setSocketOption(QAbstractSocket::LowDelayOption, noDelay ? 1 : 0);
    AddDebug(n, QStringLiteral("TCP: Connect to: ") + host + QStringLiteral(" Port: ") + tcpPort);
    p.host = host;
    p.peer = host;
    // Marks that this attempt owes the device a release. It is set before connectToHost so that a
    // failure reported during that call is already counted, and onStateChanged clears it so that
    // one attempt leads to one release.
    p.attempt = true;
    p.closingBroken = false;
    p.readPaused = false;
    p.TCP->connectToHost(remote, quint16(remotePort));
    // True means the connection was started. Whether it comes up is reported later through
    // onStateChanged or onSocketError.
    return true;
}

bool TForm_VCOM::TCP_DisConnect(int n)
{
    Port &p = port(n);
    // A close asked for here releases the interface before the caller goes on (the caller may
    // be about to take the device's routes away).
    p.closingHere = true;
    // A live connection is closed in an orderly way so that bytes already written still go out; an
    // attempt that is not connected yet is dropped.
    if (p.TCP->state() == QAbstractSocket::ConnectedState)
        p.TCP->disconnectFromHost();
    else
        p.TCP->abort();
    p.closingHere = false;
    if (p.closedPending) {
        p.closedPending = false;
        onClosed(p);
    }
    // A close still under way (bytes to flush) is waited for, with its release.
    WaitProcessingEvents(
        [&p] { return !p.releasePending && p.TCP->state() == QAbstractSocket::UnconnectedState; },
        2 * udpTimeoutMs + 2000);
    return true;
}

bool TForm_VCOM::TCP_ConnectionOK(int n)
{
    Port &p = port(n);
    const bool ok = p.TCP->state() == QAbstractSocket::ConnectedState;
    // The signal is sent on a change only, which lets the status bar ask often. The state handlers
    // call this method for that side effect and ignore the result.
    if (p.connectedFlag != ok) {
        p.connectedFlag = ok;
        emit portChanged(n);
    }
    return ok;
}

void TForm_VCOM::DiscTCP(int n)
{
    // Switches the interface off on the device; the local socket is not touched.
    UDP_Set_TCP_Seriell(GetClientIP(), UdpPortOf(n), 0);
}

void TForm_VCOM::onStateChanged(Port &p, QAbstractSocket::SocketState state)
{
    const int n = p.n;
    if (state == QAbstractSocket::ConnectedState) {
        p.peer = p.TCP->peerAddress().toString();
        AddDebug(n, QStringLiteral("TCP") + QString::number(n) + QStringLiteral(": Connected to:") + p.peer);
        LogAdd(QStringLiteral("VCOM%1: TCP connected to %2").arg(n).arg(p.peer));
        p.RecBytes = p.SendBytes = 0;
        p.recTotal = p.sendTotal = 0;
        // Frames are counted from the first byte of a connection, so the walker must start empty.
        p.walker.reset();
        TCP_ConnectionOK(n);
        // The device gets the current DTR and RTS right away, since changes made while the socket
        // was down were not sent.
        SendSignalsToTCP(n);
        emit portChanged(n);
    } else if (state == QAbstractSocket::UnconnectedState) {
        // Without an attempt there is nothing to release, as when a socket that was already given
        // up is aborted. A refused or timed-out connect does pass, because TCP_Connect had
        // switched the interface on by then.
        if (!p.attempt)
            return;
        p.attempt = false;
        p.releasePending = true;
        if (p.closingHere) {
            p.closedPending = true;
            return;
        }
        // The release waits for its answer: run it after the socket has finished its own work.
        QMetaObject::invokeMethod(
            this, [this, n] { onClosed(port(n)); }, Qt::QueuedConnection);
    } else if (state != QAbstractSocket::ClosingState) {
        AddDebug(n, QStringLiteral("TCP: ") + SocketStateName(state));
    }
}

void TForm_VCOM::onClosed(Port &p)
{
    const int n = p.n;
    if (m_requestActive) {
        // Another request waits for its answer further up this stack (its wait runs the events
        // that brought this close): release once it has ended, never two requests at once.
        QTimer::singleShot(20, this, [this, n] { onClosed(port(n)); });
        return;
    }
    TCP_ConnectionOK(n);
    // Uses the host kept by TCP_Connect, because the address in VClient may have been changed
    // since; the release must go to the device that was taken.
    const bool released = UDP_Set_TCP_Seriell(p.host, UdpPortOf(n), 0);
    // Cleared after the request has ended, as TCP_DisConnect waits for this flag before it lets
    // its caller continue.
    p.releasePending = false;
    VClient.COM[n].TCPActive = false;
    AddDebug(n, QStringLiteral("TCP") + QString::number(n) + QStringLiteral(": DisConnected from:") + p.peer);
    LogAdd(QStringLiteral("VCOM%1: TCP closed, release to %2 %3")
               .arg(n)
               .arg(p.host, released ? QStringLiteral("confirmed") : QStringLiteral("unanswered")));
    emit portChanged(n);
}

void TForm_VCOM::onSocketError(Port &p, QAbstractSocket::SocketError error)
{
    const int n = p.n;
    AddDebug(n, QStringLiteral("TCP: Exception: ") + p.TCP->errorString());
    AddDebug(n, QStringLiteral("TCP: Error"));
    const int code = SessionCode(error);
    AddDebug(n, QStringLiteral("TCP: SessionClosed ") + QString::number(code));
    TCP_ConnectionOK(n);
    // An aborted connection brings up a message; other errors, such as a refused connect (10061),
    // are noted in the debug list.
    if (code == 10053)
        message(QStringLiteral("Connection to ") + p.host + QStringLiteral(" is closed."));
}

// ---------------------------------------------------------------- line states

quint8 TForm_VCOM::GetVSPSignals(int n) const
{
    return VcomFrame::localLineState(port(n).FDTR, port(n).FRTS);
}

bool TForm_VCOM::SetVSPSignals(int n, quint8 lineState)
{
    Port &p = port(n);
    const VcomFrame::DeviceLines lines = VcomFrame::deviceLines(lineState);
    // The lines are set again with every received frame, while the log entry and the signal are
    // limited to real changes; otherwise each data frame would produce both.
    p.vsport->SetCTS(lines.cts);
    p.vsport->SetDSR(lines.dsr);
    p.vsport->SetDCD(lines.dcd);
    if (!(lines == p.lines)) {
        p.lines = lines;
        LogAdd(QStringLiteral("VCOM%1: device lines CTS=%2 DSR=%3 DCD=%4")
                   .arg(n)
                   .arg(int(lines.cts))
                   .arg(int(lines.dsr))
                   .arg(int(lines.dcd)));
        emit portChanged(n);
    }
    return true;
}

bool TForm_VCOM::SendSignalsToTCP(int n)
{
    Port &p = port(n);
    // Nothing is lost while the socket is down: onStateChanged sends the state on connecting. The
    // frame written below has an empty payload and carries just the lines.
    if (p.TCP->state() != QAbstractSocket::ConnectedState)
        return true;
    AddDebug(n, QStringLiteral("VCOM: Send Signals To TCP") + QString::number(n));
    if (p.TCP->write(VcomFrame::encode(QByteArray(), GetVSPSignals(n))) < 0)
        AddDebug(n, QStringLiteral("Exception: SendSignalsToTCP"));
    return true;
}

// ---------------------------------------------------------------- application -> device

void TForm_VCOM::onRxChar(Port &p, int count)
{
    const int n = p.n;
    // New bytes restart the quiet time, so a telegram that arrives in several pieces leaves as one
    // frame.
    p.VP_SndTimer.stop();
    if (!WaitWhileSet(p.VP_SndInProgress))
        message(QStringLiteral(
            "Data overflow in routine - vsport receive -. There is a issue with the virtual comport"));
    p.VP_RecInProgress = true;
    const qsizetype before = p.buffer.size();
    if (before + count > SendBuffer::Capacity && before > 0) {
        // The flag is lowered around this call because VP_SendData waits for it; left set, the
        // wait would run through all its rounds for a flag its own caller holds. With 8000 bytes
        // gathered and 500 announced, the 8000 are sent first.
        p.VP_RecInProgress = false;
        VP_SendData(n);
        p.VP_RecInProgress = true;
    }
    // Of 10000 announced bytes 8192 are read here; the rest stays in the port.
    const int readSize = qMin(count, SendBuffer::Capacity);
    const QByteArray data = p.vsport->Read(readSize);
    const SendBuffer::Outcome outcome = p.buffer.take(data);
    AddDebug(n, QStringLiteral("VCOM: Data received Length:") + QString::number(count) +
                    QStringLiteral(" - ") +
                    QString::number(p.buffer.size() + (outcome.sendNow.isEmpty() ? 0 : data.size())) +
                    QStringLiteral(" - ") + QString::number(readSize));
    p.VP_RecInProgress = false;
    for (const QByteArray &payload : outcome.sendNow)
        sendFrame(p, payload);
    if (outcome.startTimer)
        p.VP_SndTimer.start(p.buffer.interval());
}

bool TForm_VCOM::VP_SendData(int n)
{
    Port &p = port(n);
    if (p.buffer.size() == 0)
        return false;
    if (!WaitWhileSet(p.VP_RecInProgress))
        message(QStringLiteral(
            "Data overflow in routine - network receive -. There is a issue with the network device"));
    // flush() empties the buffer before the frame is written, so these bytes are not kept for a
    // later attempt if the socket is not connected.
    return sendFrame(p, p.buffer.flush());
}

bool TForm_VCOM::sendFrame(Port &p, const QByteArray &payload)
{
    const int n = p.n;
    if (payload.isEmpty())
        return false;
    p.VP_SndInProgress = true;
    // Data frames carry the DTR and RTS state too, so the device has the lines that belong to the
    // payload.
    const QByteArray frame = VcomFrame::encode(payload, GetVSPSignals(n));
    bool result = false;
    if (p.TCP->state() == QAbstractSocket::ConnectedState) {
        // write() hands the frame to the socket's buffer; true means it was accepted there in
        // full, not that the device has received it.
        result = p.TCP->write(frame) == frame.size();
        if (result)
            AddDebug(n, QStringLiteral("VCOM>TCP: Data send Length:") + QString::number(payload.size()));
        else
            AddDebug(n, QStringLiteral("TCP: Exception: ") + p.TCP->errorString());
    } else {
        AddDebug(n, QStringLiteral("NOT READY") + QString::number(payload.size()));
    }
    p.VP_SndInProgress = false;
    p.SendBytes += qint32(payload.size());
    p.sendTotal += payload.size();
    emit portChanged(n);
    return result;
}

// ---------------------------------------------------------------- device -> application

void TForm_VCOM::onDataAvailable(Port &p)
{
    const int n = p.n;
    // Messages and signals sent from this method can run other code and events, which may lead
    // back here. A nested call returns at once, so blocks reach the walker in order; the bytes it
    // left are read by the loop or by the queued call at the end.
    if (p.receiving || p.closingBroken)
        return;
    p.receiving = true;
    bool changed = false;
    // One event handles at most 64 * 8195 = 524480 bytes, which keeps the window and the other
    // port responsive.
    for (int block = 0; block < BlocksPerEvent && p.TCP->bytesAvailable() > 0; ++block) {
        if (p.vsport->pendingOutput() > VSPort::OutputQueueLimit / 2) {
            // The application reads slower than the device sends: leave the bytes in the socket
            // (TCP holds the device back) until the port's queue has drained.
            p.readPaused = true;
            break;
        }
        const QByteArray data = p.TCP->read(BlockSize);
        if (data.isEmpty())
            break;
        AddDebug(n, QStringLiteral("TCP: DataAvailable: ") + QString::number(data.size()));
        // A block can end in the middle of a frame; the walker keeps that part and completes it
        // with the next block.
        const VcomFrameWalker::Result result = p.walker.feed(data);
        if (p.walker.pending() > 0)
            AddDebug(n, QStringLiteral("TCP") + QString::number(n) +
                            QStringLiteral(": Wait for next Frameevent") +
                            QString::number(p.walker.pending()));
        qsizetype offset = 0;
        bool stop = false;
        for (const VcomReceivedFrame &frame : result.frames) {
            // The line state is applied before the payload of the same frame, and also for frames
            // without any payload.
            SetVSPSignals(n, frame.lineState);
            const int length = int(frame.payload.size());
            if (length > 0) {
                AddDebug(n, QStringLiteral("TCP") + QString::number(n) +
                                QStringLiteral(": Data received Length:") + QString::number(length) +
                                QStringLiteral(" IDX:") + QString::number(offset));
                const int accepted = p.vsport->Write(frame.payload);
                if (accepted != length) {
                    message(QStringLiteral("Number of characters to virtual COM-Port") + QString::number(n) +
                            QStringLiteral(" is not equal to the number of characters get as feedback."));
                    stop = true;
                    break;
                }
            }
            offset += VcomFrame::HeaderSize + length;
            p.RecBytes += length;
            p.recTotal += length;
            changed = true;
        }
        if (result.oversized) {
            // A frame longer than any side may send can never be taken: the stream is lost.
            AddDebug(n, QStringLiteral("TCP") + QString::number(n) +
                            QStringLiteral(": FramLen corrupted, Exit :F") +
                            QString::number(result.oversizedLength));
            // Set before the message and the abort, so that a call arriving meanwhile does not
            // read on in the broken stream. TCP_Connect clears it; the abort itself leads through
            // onStateChanged to the release.
            p.closingBroken = true;
            message(QStringLiteral("Connection to ") + p.host + QStringLiteral(" is closed."));
            p.TCP->abort();
            break;
        }
        if (stop)
            break;
    }
    // Must be cleared before the queued call below can do its work.
    p.receiving = false;
    if (changed)
        emit portChanged(n);
    // readyRead is not repeated for bytes already in the socket's buffer, so what the block limit
    // left over needs its own call. While readPaused is set, outputDrained takes that part.
    if (!p.readPaused && !p.closingBroken && p.TCP->bytesAvailable() > 0)
        QMetaObject::invokeMethod(
            this, [this, n] { onDataAvailable(port(n)); }, Qt::QueuedConnection);
}
