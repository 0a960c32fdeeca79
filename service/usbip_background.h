// Remote USB for the running service: the import (TCP connect and OP_REQ_IMPORT, seconds at
// worst) runs on a thread of its own, so the service's event thread goes on serving every other
// connection meanwhile; the hand-over to vhci_hcd and all bookkeeping stay on the event thread.
// Before anything is imported, the caller's rule decides whether the address may be imported
// from at all (the device of the caller's session).
#pragma once

#include "service/usbip_attacher.h"

#include <QList>
#include <QObject>

#include <functional>
#include <memory>

class BackgroundUsbIp final : public QObject, public UsbIpControl
{
    Q_OBJECT
public:
    struct Hooks {
        // 0 when the target may be imported from for the line being run, else a UsbIpCode.
        std::function<int(const tUsbIpTarget &)> mayImport;
        // Called on the event thread when a background attach has ended (0 and the device, or a
        // code); `ticket` is what attach() handed out through lastTicket().
        std::function<void(quint64 ticket, const tUsbIpTarget &, int code, const tUsbIpAttached &)> finished;
    };

    BackgroundUsbIp(UsbIpAttacher &attacher, Hooks hooks, QObject *parent = nullptr);
    ~BackgroundUsbIp() override;

    // UsbIpCode::Pending once the import has started; refusals at once.
    int attach(const tUsbIpTarget &target, tUsbIpAttached *attached) override;
    int detach(const tUsbIpTarget &target) override { return m_attacher.detach(target); }
    std::optional<QList<tUsbIpAttached>> attachedDevices() override { return m_attacher.attachedDevices(); }

    // The ticket of the attach that answered Pending last.
    quint64 lastTicket() const { return m_nextTicket - 1; }
    int importsRunning() const { return int(m_importing.size()); }

private:
    struct Mailbox;
    void imported(quint64 ticket, const tUsbIpTarget &target, int fd, const usbip::Device &device, int code);

    UsbIpAttacher &m_attacher;
    Hooks m_hooks;
    std::shared_ptr<Mailbox> m_mailbox;
    QList<tUsbIpTarget> m_importing;
    quint64 m_nextTicket = 1;
};
