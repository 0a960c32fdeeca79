// Implementation of usbip_attacher.h.
#include "service/usbip_attacher.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// True means poll reported something, which includes an error or hang-up. Callers learn the actual
// state from the getsockopt, send or recv that follows.
bool waitFor(int fd, short events, const QDeadlineTimer &deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        // Recomputed on every round, so a signal that interrupts poll does not lengthen the wait.
        // The lower bound of 0 matters because a negative time-out would make poll wait for ever;
        // an expired deadline still gets one immediate check.
        const int left = int(qMax<qint64>(0, deadline.remainingTime()));
        const int n = ::poll(&p, 1, left);
        if (n > 0)
            return true;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

// The deadline covers the whole buffer, not each send. After a partial send the loop goes on at
// the first unsent byte.
bool sendAll(int fd, const QByteArray &data, const QDeadlineTimer &deadline)
{
    qsizetype at = 0;
    while (at < data.size()) {
        if (!waitFor(fd, POLLOUT, deadline))
            return false;
        // MSG_NOSIGNAL turns a connection closed by the server into an EPIPE error; otherwise
        // SIGPIPE would end the process.
        const ssize_t n = ::send(fd, data.constData() + at, size_t(data.size() - at), MSG_NOSIGNAL);
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return false;
        if (n > 0)
            at += n;
    }
    return true;
}
} // namespace

UsbIpAttacher::UsbIpAttacher(QString sysfsRoot, int timeoutMs)
    : m_root(std::move(sysfsRoot))
    , m_timeoutMs(timeoutMs)
{
}

// Closes only this process's descriptors. No detach line is written, so vhci_hcd is not told to
// release its ports.
UsbIpAttacher::~UsbIpAttacher()
{
    for (const tUsbIpAttached &a : std::as_const(m_held))
        ::close(a.sockfd);
}

bool UsbIpAttacher::present() const
{
    const QDir d(m_root);
    return d.exists(QStringLiteral("attach")) && d.exists(QStringLiteral("detach")) &&
           d.exists(QStringLiteral("status"));
}

// A status file that cannot be opened is skipped. An empty list therefore means that files were
// read but showed no ports, which differs from nullopt.
std::optional<QList<usbip::VhciPort>> UsbIpAttacher::readStatus() const
{
    const QStringList files = QDir(m_root).entryList({QStringLiteral("status"), QStringLiteral("status.*")},
                                                     QDir::Files, QDir::Name);
    bool any = false;
    QList<usbip::VhciPort> ports;
    for (const QString &name : files) {
        QFile f(QDir(m_root).filePath(name));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        any = true;
        ports += usbip::ParseVhciStatus(f.readAll());
    }
    if (!any)
        return std::nullopt;
    return ports;
}

bool UsbIpAttacher::writeFile(const char *name, const QByteArray &line) const
{
    // No O_CREAT: a missing file means there is no vhci_hcd, not a file to make.
    const QByteArray path = QFile::encodeName(QDir(m_root).filePath(QString::fromLatin1(name)));
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The line has to arrive in one write, since sysfs handles each write as a request of its own.
    // A short count is thus a failure and the rest is not sent after it.
    const ssize_t n = ::write(fd, line.constData(), size_t(line.size()));
    const bool ok = n == line.size();
    return ::close(fd) == 0 && ok;
}

// On success the caller owns the returned descriptor and *device is filled. On failure the
// descriptor is already closed and *device is left untouched.
int UsbIpAttacher::Import(const tUsbIpTarget &target, int timeoutMs, usbip::Device *device, int *code)
{
    // This deadline covers the connect alone; a second one starts once the connection stands. With
    // the default of 3000 ms an import can therefore take about 6000 ms.
    const QDeadlineTimer connectDeadline(timeoutMs);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *code = UsbIpCode::ConnectFailed;
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(target.port);
    if (::inet_pton(AF_INET, target.ip.toLatin1().constData(), &sa.sin_addr) != 1) {
        ::close(fd);
        *code = UsbIpCode::BadArguments;
        return -1;
    }
    int err = 0;
    socklen_t len = sizeof(err);
    // A non-blocking connect normally reports EINPROGRESS. POLLOUT then says only that the attempt
    // has ended, not that it succeeded, so SO_ERROR is read as well: a refused connection shows up
    // there as ECONNREFUSED.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 &&
        (errno != EINPROGRESS || !waitFor(fd, POLLOUT, connectDeadline) ||
         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)) {
        ::close(fd);
        *code = UsbIpCode::ConnectFailed;
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));

    const QDeadlineTimer deadline(timeoutMs);
    const auto bad = [&](int c) {
        ::close(fd);
        *code = c;
        return -1;
    };
    if (!sendAll(fd, usbip::EncodeImportRequest(target.busId.toLatin1()), deadline))
        return bad(UsbIpCode::BadReply);
    QByteArray in;
    for (;;) {
        // Decoding comes before reading, so the first pass runs on an empty buffer and each later
        // pass sees everything received so far.
        const usbip::ImportReply r = usbip::DecodeImportReply(in);
        if (r.result == usbip::Decoded::Bad)
            return bad(UsbIpCode::BadReply);
        if (r.result == usbip::Decoded::Ok) {
            if (r.status != 0)
                return bad(UsbIpCode::Refused);
            // The reply has to name the device that was asked for; a reply for another bus id is
            // not handed to the kernel.
            if (r.device.busId != target.busId.toLatin1())
                return bad(UsbIpCode::BadReply);
            // Anything after the reply belongs to the USB traffic the kernel will carry; a
            // server that sends before it was asked is not one to hand over.
            if (r.consumed != in.size())
                return bad(UsbIpCode::BadReply);
            *device = r.device;
            break;
        }
        if (!waitFor(fd, POLLIN, deadline))
            return bad(UsbIpCode::BadReply);
        // Exactly the bytes still missing, so none of the device's traffic is taken.
        const qsizetype want =
            (in.size() < usbip::HeaderSize ? usbip::HeaderSize : usbip::ImportReplySize) - in.size();
        char buf[usbip::ImportReplySize];
        const ssize_t n = ::recv(fd, buf, size_t(want), 0);
        // A result of 0 means the server closed the connection before the reply was complete.
        // EINTR and EAGAIN just lead to another round under the same deadline.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return bad(UsbIpCode::BadReply);
        if (n > 0)
            in.append(buf, n);
    }
    // vhci_hcd works the socket in blocking mode.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *code = 0;
    return fd;
}

// Blocks the calling thread for the whole import. The local checks come first, so a missing
// vhci_hcd or a duplicate target is answered without any network traffic.
int UsbIpAttacher::attach(const tUsbIpTarget &target, tUsbIpAttached *attached)
{
    if (!present())
        return UsbIpCode::NoVhci;
    const auto held = attachedDevices(); // drops what vhci_hcd let go meanwhile
    if (!held)
        return UsbIpCode::NoVhci;
    for (const tUsbIpAttached &a : *held)
        if (a.target == target)
            return UsbIpCode::AlreadyAttached;
    usbip::Device device;
    int code = 0;
    const int fd = Import(target, m_timeoutMs, &device, &code);
    if (fd < 0)
        return code;
    return HandOver(target, fd, device, attached);
}

// Takes over the descriptor in every case: it ends up in m_held on success and is closed on
// failure. *attached is written only on success.
int UsbIpAttacher::HandOver(const tUsbIpTarget &target, int fd, const usbip::Device &device,
                            tUsbIpAttached *attached)
{
    // The ports are read now and not before the import, because one that was free then may have
    // been taken while the import ran. Unreadable status files also end in NoFreePort.
    const auto ports = readStatus();
    const int port = ports ? usbip::FreeVhciPort(*ports, device.speed) : -1;
    if (port < 0) {
        ::close(fd);
        return UsbIpCode::NoFreePort;
    }
    // vhci_hcd takes the line within the write: the port is in use when the write returns, and
    // a line it refuses fails the write.
    if (!writeFile("attach", usbip::AttachLine(port, fd, device.devid(), device.speed))) {
        ::close(fd);
        return UsbIpCode::AttachFailed;
    }
    // Port and devid are kept together because later status checks need both to recognise this
    // attachment.
    tUsbIpAttached a{target, port, fd, device.devid(), device.speed};
    m_held.append(a);
    *attached = a;
    return 0;
}

// The index must be valid. Entries behind it move down by one, which matters to a caller that is
// looping over m_held.
void UsbIpAttacher::forget(qsizetype index)
{
    ::close(m_held.at(index).sockfd);
    m_held.removeAt(index);
}

int UsbIpAttacher::detach(const tUsbIpTarget &target)
{
    for (qsizetype i = 0; i < m_held.size(); ++i) {
        if (!(m_held[i].target == target))
            continue;
        const bool written = writeFile("detach", usbip::DetachLine(m_held[i].vhciPort));
        // Without the write the port may still be in use; then the device stays listed.
        const auto ports = readStatus();
        // The port number alone is not enough: the same port with another devid has since been
        // given to a different device, so this attachment is gone.
        bool stillUsed = false;
        if (ports)
            for (const usbip::VhciPort &v : *ports)
                stillUsed = stillUsed || (v.port == m_held[i].vhciPort && v.status == usbip::VdevUsed &&
                                          v.devid == m_held[i].devid);
        // A refused write is an error only while the port still carries this device. If vhci_hcd
        // had already released it, the entry is dropped and the detach succeeds.
        if (!written && stillUsed)
            return UsbIpCode::AttachFailed;
        forget(i);
        return 0;
    }
    return UsbIpCode::NotAttached;
}

// More than a query: entries whose port no longer shows their devid in use are closed and removed,
// so a sockfd from an earlier result may be stale. When nullopt is returned, m_held is unchanged.
std::optional<QList<tUsbIpAttached>> UsbIpAttacher::attachedDevices()
{
    if (!present())
        return std::nullopt;
    const auto ports = readStatus();
    if (!ports)
        return std::nullopt;
    // Runs backwards because forget() shifts the later entries down. Removing index 1 of three
    // moves entry 2 to index 1; a forward loop would then step over it.
    for (qsizetype i = m_held.size() - 1; i >= 0; --i) {
        bool used = false;
        for (const usbip::VhciPort &v : *ports)
            used = used || (v.port == m_held[i].vhciPort && v.status == usbip::VdevUsed &&
                            v.devid == m_held[i].devid);
        if (!used)
            forget(i);
    }
    return m_held;
}
