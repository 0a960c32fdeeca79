/*
 * Offers a pseudo-terminal as a serial port and turns what happens on its master side into Qt
 * signals. While the slave is closed, a timer polls for the hang-up to vanish; setOpened then
 * hands over to socket notifiers, until a hang-up seen by readMaster switches back. Incoming bytes
 * gather in m_input until Read takes them, and outgoing ones that the pty has no room for wait in
 * m_output for writeMaster. The class relies on the event loop of its thread and does no locking
 * of its own around this state. CreatePortEx must succeed before data can flow, and Delete returns
 * the object to a state where it can be called again.
 */
#include "platform/vsport/vsport.h"

#include "platform/folders/folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Gives the number after "COM", or -1 for other names, zero and negatives. "COM07" yields 7, so
// lock and link are those of COM7.
int ComNumber(const QString &portName)
{
    if (!portName.startsWith(QLatin1StringView("COM")))
        return -1;
    bool ok = false;
    const int n = portName.mid(3).toInt(&ok);
    return ok && n > 0 ? n : -1;
}

// The leading dot keeps lock files out of the "COM*" listing in ResetBus.
QString LockPathFor(int number)
{
    return VSPort::LinkDirectory() + QStringLiteral("/.COM") + QString::number(number) +
           QStringLiteral(".lock");
}

// True when a process holds the lock file (a living port). A file nobody holds is stale.
bool LockHeld(const QString &lockPath)
{
    // A lock file that is missing or cannot be opened counts as not held.
    const int fd = ::open(QFile::encodeName(lockPath).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // flock belongs to the open file description, so this fresh descriptor conflicts even with a
    // lock held by a port in the same process. If the lock is obtained, closing the descriptor
    // gives it up again.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// speed_t values are symbolic codes that need not equal the rate, hence the table. A speed not
// listed gives -1, which OnBaudRate then passes on.
int BaudOf(speed_t speed)
{
    struct Entry {
        speed_t code;
        int rate;
    };
    static const Entry table[] = {
        {B0, 0},
        {B50, 50},
        {B75, 75},
        {B110, 110},
        {B134, 134},
        {B150, 150},
        {B200, 200},
        {B300, 300},
        {B600, 600},
        {B1200, 1200},
        {B1800, 1800},
        {B2400, 2400},
        {B4800, 4800},
        {B9600, 9600},
        {B19200, 19200},
        {B38400, 38400},
        {B57600, 57600},
        {B115200, 115200},
        {B230400, 230400},
        {B460800, 460800},
        {B500000, 500000},
        {B576000, 576000},
        {B921600, 921600},
        {B1000000, 1000000},
        {B1152000, 1152000},
        {B1500000, 1500000},
        {B2000000, 2000000},
        {B2500000, 2500000},
        {B3000000, 3000000},
        {B3500000, 3500000},
        {B4000000, 4000000},
    };
    for (const Entry &e : table)
        if (e.code == speed)
            return e.rate;
    return -1;
}

} // namespace

VSPort::VSPort(QObject *parent)
    : QObject(parent)
{
    m_poll.setInterval(PollIntervalMs);
    connect(&m_poll, &QTimer::timeout, this, &VSPort::pollOpenState);
    // A single shot of 0 ms runs on the next turn of the event loop. It repeats OnRxChar for bytes
    // still unread, outside the call to Read, so a handler that reads a little at a time does not
    // recurse.
    m_rxAgain.setSingleShot(true);
    m_rxAgain.setInterval(0);
    connect(&m_rxAgain, &QTimer::timeout, this, [this] {
        if (!m_input.isEmpty())
            emit OnRxChar(int(m_input.size()));
        // Resumes reading after readMaster paused at the limit. While the application has the port
        // closed, the notifier stays off, because a hung-up master would keep it firing.
        if (m_readNotifier && m_input.size() < OutputQueueLimit)
            m_readNotifier->setEnabled(m_opened);
    });
}

VSPort::~VSPort()
{
    Delete();
}

QString VSPort::LinkDirectory()
{
    return RuntimeDirectory() + QStringLiteral("/velmora");
}

QString VSPort::LinkPath(int number)
{
    return LinkDirectory() + QStringLiteral("/COM") + QString::number(number);
}

bool VSPort::NameHeldByAnother(int number)
{
    return LockHeld(LockPathFor(number));
}

void VSPort::ResetBus()
{
    const QDir dir(LinkDirectory());
    // QDir::System is needed because the links lead to device files, or to nothing once the pty is
    // gone; QDir::Files alone would leave them out.
    for (const QString &entry :
         dir.entryList(QStringList{QStringLiteral("COM*")}, QDir::System | QDir::Files)) {
        const int number = ComNumber(entry);
        // Names such as "COMx" are not ports and stay untouched.
        if (number < 0 || LockHeld(LockPathFor(number)))
            continue;
        QFile::remove(dir.filePath(entry));
        QFile::remove(LockPathFor(number));
    }
}

// Takes the lock first, then builds the pty, and publishes the link last, so an application finds
// the name only when the slave is ready. Members are set after the last step that can fail; until
// then each exit closes the descriptors opened so far.
bool VSPort::CreatePortEx(const QString &portName)
{
    const int number = ComNumber(portName);
    if (number < 0 || m_master >= 0)
        return false;
    if (!QDir().mkpath(LinkDirectory()))
        return false;
    ::chmod(QFile::encodeName(LinkDirectory()).constData(), 0700);
    const QString lockPath = LockPathFor(number);
    // O_CLOEXEC matters for the lock: a child process that inherited the descriptor would keep the
    // name held after this port is gone. O_NOFOLLOW refuses a symbolic link in place of the lock
    // file.
    const int lockFd =
        ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0)
        return false;
    // LOCK_NB makes a name in use fail at once instead of blocking until its owner ends.
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd);
        return false;
    }
    // O_NONBLOCK is what lets the drain loops, readMaster and Write return when the pty has
    // nothing to give or no room. O_NOCTTY keeps the pty from becoming the controlling terminal.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        if (master >= 0)
            ::close(master);
        ::close(lockFd);
        return false;
    }
    char slave[128] = {};
    if (::ptsname_r(master, slave, sizeof slave) != 0) {
        ::close(master);
        ::close(lockFd);
        return false;
    }
    // Raw bytes as a serial line carries them, and EXTPROC so that every later termios change by
    // the application is announced on the master.
    termios t{};
    ::tcgetattr(master, &t);
    ::cfmakeraw(&t);
    // CLOCAL ignores the modem lines a pty lacks, so opening the slave does not wait for a
    // carrier.
    t.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    t.c_lflag |= EXTPROC;
    ::tcsetattr(master, TCSANOW, &t);
    // Open and close the slave once: from then on the master shows the hang-up until an
    // application opens it.
    const int probe = ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (probe >= 0)
        ::close(probe);
    // In packet mode each read from the master begins with a status byte: zero means that data
    // follows, other values carry flags such as a termios change.
    int one = 1;
    ::ioctl(master, TIOCPKT, &one);
    char drain[256];
    // Discards the status left by the setup above so that it is not reported as the application's
    // doing. The loop ends when the nonblocking read has nothing more or reports the hang-up.
    while (::read(master, drain, sizeof drain) > 0) {
    }

    const QString linkPath = LinkPath(number);
    QFile::remove(linkPath); // stale: its owner's lock was free
    if (!QFile::link(QString::fromLocal8Bit(slave), linkPath)) {
        ::close(master);
        ::close(lockFd);
        return false;
    }
    m_master = master;
    m_lockFd = lockFd;
    m_name = portName;
    m_linkPath = linkPath;
    m_lockPath = lockPath;
    m_slavePath = QString::fromLocal8Bit(slave);
    m_opened = false;
    m_input.clear();
    m_output.clear();
    // No real setting has these values, so the first report after creation finds each one changed.
    m_lastBaud = m_lastWord = m_lastStop = m_lastParity = m_lastHand = m_lastFlow = -1;
    m_lastSpecial.clear();
    m_readNotifier = new QSocketNotifier(master, QSocketNotifier::Read, this);
    // Stays off until setOpened(true); a hung-up master is always readable and would wake the
    // event loop without pause.
    m_readNotifier->setEnabled(false);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &VSPort::readMaster);
    m_writeNotifier = new QSocketNotifier(master, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &VSPort::writeMaster);
    m_poll.start();
    return true;
}

bool VSPort::Delete()
{
    if (m_master < 0)
        return false;
    // Timers and notifiers go before the descriptors are closed, so none can fire on a closed
    // descriptor or on its number once reused.
    m_poll.stop();
    m_rxAgain.stop();
    delete m_readNotifier;
    delete m_writeNotifier;
    m_readNotifier = m_writeNotifier = nullptr;
    QFileInfo link(m_linkPath);
    // Removes the link only while it still leads to this port's slave; one that has since been
    // replaced stays.
    if (link.isSymLink() && link.symLinkTarget() == m_slavePath)
        QFile::remove(m_linkPath);
    // The lock file goes while its lock is still held; closing the descriptor then releases the
    // lock.
    QFile::remove(m_lockPath);
    ::close(m_master);
    ::close(m_lockFd);
    m_master = m_lockFd = -1;
    const bool wasOpen = m_opened;
    m_opened = m_dtr = m_rts = false;
    m_input.clear();
    m_output.clear();
    m_name.clear();
    m_linkPath.clear();
    m_slavePath.clear();
    // Emitted last, when the port already reads as closed and not created. OnDTR and OnRTS are not
    // emitted on this path, although both lines are reset.
    if (wasOpen)
        emit OnOpenClose(false);
    return true;
}

void VSPort::pollOpenState()
{
    if (m_master < 0 || m_opened)
        return;
    // A timeout of 0 only samples the state. POLLHUP is reported even though it was not asked for,
    // and it shows for as long as nobody has the slave open.
    pollfd p{m_master, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0)
        return;
    if (p.revents & POLLHUP) {
        // Still closed; drop what a closed slave left behind (status bytes).
        char drain[256];
        // Status bytes kept here would otherwise be the first thing readMaster sees after the next
        // open.
        while (::read(m_master, drain, sizeof drain) > 0) {
        }
        return;
    }
    setOpened(true);
}

// The one place where an application's open or close changes the state. Polling and the notifiers
// take turns: the timer runs while closed, the read notifier while open. A call with the present
// state does nothing, so the signals come once per change.
void VSPort::setOpened(bool opened)
{
    if (m_opened == opened)
        return;
    m_opened = opened;
    if (opened) {
        m_poll.stop();
        m_readNotifier->setEnabled(true);
        if (!m_output.isEmpty())
            m_writeNotifier->setEnabled(true);
    } else {
        m_readNotifier->setEnabled(false);
        m_writeNotifier->setEnabled(false);
        // Bytes for an application that has gone are dropped, while m_input stays, so what it
        // wrote before closing can still be read.
        m_output.clear();
        m_poll.start();
    }
    emit OnOpenClose(opened);
    // Set after OnOpenClose and before the line signals, so handlers of OnDTR and OnRTS see the
    // new values.
    m_dtr = m_rts = opened;
    emit OnDTR(opened);
    emit OnRTS(opened);
    if (opened)
        reportTermios(true);
}

// Translates the slave's termios, read through the master, into the values of the line signals.
// With `always` false, only the groups that differ from the last report are emitted.
void VSPort::reportTermios(bool always)
{
    termios t{};
    if (m_master < 0 || ::tcgetattr(m_master, &t) != 0)
        return;
    const int baud = BaudOf(::cfgetospeed(&t));
    int word = 8;
    switch (t.c_cflag & CSIZE) {
    case CS5:
        word = 5;
        break;
    case CS6:
        word = 6;
        break;
    case CS7:
        word = 7;
        break;
    default:
        word = 8;
        break;
    }
    // termios knows one or two stop bits, so the value 1, one and a half, does not occur.
    const int stop = (t.c_cflag & CSTOPB) ? 2 : 0;
    int parity = 0;
    if (t.c_cflag & PARENB) {
        // CMSPAR makes the parity bit constant: with PARODD it is mark (3), without it space (4).
        if (t.c_cflag & CMSPAR)
            parity = (t.c_cflag & PARODD) ? 3 : 4;
        else
            parity = (t.c_cflag & PARODD) ? 1 : 2;
    }
    const int hand = (t.c_cflag & CRTSCTS) ? 0x08 : 0;
    // With CRTSCTS and IXON set, hand is 0x08 and flow is 0x80 | 0x01 = 0x81.
    const int flow = ((t.c_cflag & CRTSCTS) ? 0x80 : 0) | ((t.c_iflag & IXON) ? 0x01 : 0) |
                     ((t.c_iflag & IXOFF) ? 0x02 : 0);
    QByteArray special;
    special.append(char(t.c_cc[VEOF])).append(char(t.c_cc[VINTR])).append(char(t.c_cc[VSTART]));
    special.append(char(t.c_cc[VSTOP]));
    if (always || baud != m_lastBaud)
        emit OnBaudRate(baud);
    if (always || word != m_lastWord || stop != m_lastStop || parity != m_lastParity)
        emit OnLineControl(word, stop, parity);
    if (always || hand != m_lastHand || flow != m_lastFlow)
        emit OnHandflow(hand, flow, 0, 0);
    if (always || special != m_lastSpecial)
        emit OnSpecialChars(t.c_cc[VEOF], 0, 0, 0, t.c_cc[VSTART], t.c_cc[VSTOP]);
    m_lastBaud = baud;
    m_lastWord = word;
    m_lastStop = stop;
    m_lastParity = parity;
    m_lastHand = hand;
    m_lastFlow = flow;
    m_lastSpecial = special;
    // An application that clears EXTPROC (c_lflag = 0) would stop the announcements: set it again.
    if (!(t.c_lflag & EXTPROC)) {
        t.c_lflag |= EXTPROC;
        ::tcsetattr(m_master, TCSANOW, &t);
    }
}

void VSPort::readMaster()
{
    if (m_master < 0)
        return;
    const qsizetype before = m_input.size();
    bool termiosChanged = false;
    bool hungUp = false;
    // One byte more than the payload, for the packet-mode status in front of it.
    char buffer[16384 + 1];
    // A bounded number of reads per event keeps the UI thread responsive under a flood.
    for (int round = 0; round < 16 && m_input.size() < OutputQueueLimit; ++round) {
        // The limit is tested before each read, so m_input may pass it by up to 16384 bytes: at
        // 4194303 another full read is still allowed.
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Linux reports EIO on the master when the last slave descriptor is closed. Other
            // errors, such as EAGAIN when the pty is empty, just end the round.
            if (errno == EIO)
                hungUp = true;
            break;
        }
        if (n == 0) {
            hungUp = true;
            break;
        }
        // A data packet of n bytes carries n - 1 bytes of payload; other packets carry status
        // alone and add nothing to m_input.
        if (buffer[0] == TIOCPKT_DATA) {
            m_input.append(buffer + 1, n - 1);
        } else if (buffer[0] & TIOCPKT_IOCTL) {
            termiosChanged = true;
        }
    }
    if (m_input.size() >= OutputQueueLimit)
        m_readNotifier->setEnabled(false); // resumed once Read has taken bytes
    if (termiosChanged && !hungUp)
        reportTermios(false);
    // The count is everything unread, not just what this call added. It is sent before the close
    // below, so a listener hears of the last bytes while the port still counts as open.
    if (m_input.size() > before)
        emit OnRxChar(int(m_input.size()));
    if (hungUp) {
        pollfd p{m_master, POLLIN, 0};
        // Asks again before closing, because an application may have reopened the slave since the
        // failed read; then the port simply stays open.
        if (::poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP))
            setOpened(false);
    } else if (!m_input.isEmpty() && m_input.size() == before) {
        // Nothing new came but older bytes still wait, so the listener is reminded through the
        // timer.
        scheduleRxChar();
    }
}

void VSPort::scheduleRxChar()
{
    // Requests made before the timer fires merge into one signal.
    if (!m_rxAgain.isActive())
        m_rxAgain.start();
}

// Takes bytes from the front of m_input. With 10 waiting and a count of 4, it copies 4, and the
// remaining 6 are announced again. This also drives the flow control: emptying the buffer turns
// the read notifier on directly, while a partial read leaves that to m_rxAgain.
int VSPort::Read(char *buffer, int count)
{
    const int n = int(qMin<qsizetype>(count, m_input.size()));
    if (n <= 0)
        return 0;
    memcpy(buffer, m_input.constData(), size_t(n));
    m_input.remove(0, n);
    // Bytes left unread are reported again by a later event.
    if (!m_input.isEmpty())
        scheduleRxChar();
    else if (m_readNotifier && m_opened)
        m_readNotifier->setEnabled(true);
    return n;
}

QByteArray VSPort::Read(int count)
{
    QByteArray out(qMin<qsizetype>(count, m_input.size()), Qt::Uninitialized);
    const int n = Read(out.data(), int(out.size()));
    out.truncate(n);
    return out;
}

int VSPort::Write(const char *buffer, int count)
{
    if (m_master < 0 || count <= 0)
        return 0;
    // Claims full acceptance although the bytes are dropped, so a sender does not keep retrying
    // them while the port is closed.
    if (!m_opened)
        return count;
    // With 4194300 bytes queued and a count of 10, only 4 are accepted; the caller keeps the rest.
    const int accepted = int(qMin<qsizetype>(count, OutputQueueLimit - m_output.size()));
    if (accepted <= 0)
        return 0;
    // Writing directly is allowed only with an empty queue, otherwise new bytes would overtake
    // those waiting.
    if (m_output.isEmpty()) {
        // Straight into the pty while it has room.
        const ssize_t n = ::write(m_master, buffer, size_t(accepted));
        // An error, such as EAGAIN from a full pty, counts as nothing written, and all accepted
        // bytes go to the queue.
        const int written = n > 0 ? int(n) : 0;
        if (written < accepted) {
            m_output.append(buffer + written, accepted - written);
            m_writeNotifier->setEnabled(true);
        }
    } else {
        m_output.append(buffer, accepted);
    }
    // Remembers that the queue passed 2 MiB, which arms the one outputDrained that writeMaster
    // sends.
    if (m_output.size() > OutputQueueLimit / 2)
        m_outputWasHigh = true;
    return accepted;
}

// Runs when the pty can take more and offers it the whole queue; what does not fit stays for the
// next event.
void VSPort::writeMaster()
{
    if (m_master < 0 || m_output.isEmpty()) {
        if (m_writeNotifier)
            m_writeNotifier->setEnabled(false);
        return;
    }
    const ssize_t n = ::write(m_master, m_output.constData(), size_t(m_output.size()));
    if (n > 0)
        m_output.remove(0, n);
    // An idle pty is nearly always writable, so a notifier left on with an empty queue would fire
    // continuously.
    if (m_output.isEmpty())
        m_writeNotifier->setEnabled(false);
    // Clearing the flag before the signal gives one outputDrained per filling, and lets a handler
    // that writes again arm the next.
    if (m_outputWasHigh && m_output.size() <= OutputQueueLimit / 2) {
        m_outputWasHigh = false;
        emit outputDrained();
    }
}

void VSPort::SetCTS(bool on)
{
    // The device may repeat the same state; only a real change is announced. Delete leaves these
    // three lines as they are.
    if (m_cts != on) {
        m_cts = on;
        emit modemLinesChanged();
    }
}

void VSPort::SetDSR(bool on)
{
    if (m_dsr != on) {
        m_dsr = on;
        emit modemLinesChanged();
    }
}

void VSPort::SetDCD(bool on)
{
    if (m_dcd != on) {
        m_dcd = on;
        emit modemLinesChanged();
    }
}

void VSPort::SetWiring(int dtr, int rts, int out1, int out2)
{
    m_wiring[0] = dtr;
    m_wiring[1] = rts;
    m_wiring[2] = out1;
    m_wiring[3] = out2;
}
