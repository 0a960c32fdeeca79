// Implementation of usbip_background.h.
#include "service/usbip_background.h"

#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>

#include <thread>
#include <unistd.h>

// Where an import thread hands its result back: to the object while it lives, to nobody once it
// has gone (the thread's descriptor is then closed).
struct BackgroundUsbIp::Mailbox {
    // Guards owner. An import thread holds it from its check of owner until the result is posted,
    // so the object cannot be destroyed in between.
    QMutex mutex;
    BackgroundUsbIp *owner = nullptr;
};

BackgroundUsbIp::BackgroundUsbIp(UsbIpAttacher &attacher, Hooks hooks, QObject *parent)
    : QObject(parent)
    , m_attacher(attacher)
    , m_hooks(std::move(hooks))
    , m_mailbox(std::make_shared<Mailbox>())
{
    m_mailbox->owner = this;
}

BackgroundUsbIp::~BackgroundUsbIp()
{
    // Waits at most for a thread that is posting its result, not for a running import. Threads
    // that finish later find no owner.
    const QMutexLocker lock(&m_mailbox->mutex);
    m_mailbox->owner = nullptr;
}

// *attached is never filled here; the device arrives through the finished hook.
int BackgroundUsbIp::attach(const tUsbIpTarget &target, tUsbIpAttached *attached)
{
    Q_UNUSED(attached)
    if (m_hooks.mayImport)
        if (const int code = m_hooks.mayImport(target))
            return code;
    if (!m_attacher.present())
        return UsbIpCode::NoVhci;
    const auto held = m_attacher.attachedDevices(); // drops what vhci_hcd let go meanwhile
    if (!held)
        return UsbIpCode::NoVhci;
    for (const tUsbIpAttached &a : *held)
        if (a.target == target)
            return UsbIpCode::AlreadyAttached;
    // A running import is not yet in the attacher's list, so a second request for the same target
    // has to be caught here.
    if (m_importing.contains(target))
        return UsbIpCode::AlreadyAttached;
    m_importing.append(target);
    // The first ticket is 1; the counter then stands at 2 and lastTicket() returns 2 - 1 = 1.
    const quint64 ticket = m_nextTicket++;
    // The thread captures copies and no this pointer. Its shared_ptr keeps the mailbox alive even
    // after the object is gone.
    std::thread([mailbox = m_mailbox, ticket, target, timeoutMs = m_attacher.timeoutMs()] {
        usbip::Device device;
        int code = 0;
        const int fd = UsbIpAttacher::Import(target, timeoutMs, &device, &code);
        const QMutexLocker lock(&mailbox->mutex);
        if (!mailbox->owner) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        BackgroundUsbIp *owner = mailbox->owner;
        QMetaObject::invokeMethod(
            owner,
            [owner, ticket, target, fd, device, code] { owner->imported(ticket, target, fd, device, code); },
            Qt::QueuedConnection);
    }).detach();
    return UsbIpCode::Pending;
}

void BackgroundUsbIp::imported(quint64 ticket, const tUsbIpTarget &target, int fd,
                               const usbip::Device &device, int code)
{
    // Removed before the finished hook runs, so a new attach of the same target from there is not
    // refused as still importing.
    m_importing.removeOne(target);
    tUsbIpAttached attached;
    if (fd >= 0)
        code = m_attacher.HandOver(target, fd, device, &attached);
    if (m_hooks.finished)
        m_hooks.finished(ticket, target, code, attached);
}
