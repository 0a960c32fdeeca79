// Remote USB devices for the client: imports a device from a USB/IP server over TCP and hands
// the connected socket to the kernel's vhci_hcd by writing its sysfs "attach" file; "detach"
// gives it back. The sysfs root is a setting, so tests put a directory that behaves like
// vhci_hcd's there. The service keeps its descriptor of each handed-over socket until the
// device is detached (vhci_hcd holds its own reference; the server sees the import end only
// when both are gone).
#pragma once

#include "client/usb/usbip_wire.h"
#include "service/usbip_control.h"

#include <QList>
#include <QString>

class UsbIpAttacher : public UsbIpControl
{
public:
    // `timeoutMs` bounds the TCP connect and the import reply each.
    explicit UsbIpAttacher(QString sysfsRoot, int timeoutMs = 3000);
    ~UsbIpAttacher() override;
    UsbIpAttacher(const UsbIpAttacher &) = delete;
    UsbIpAttacher &operator=(const UsbIpAttacher &) = delete;

    // Import and hand-over in one, on this thread (connect and import reply bounded by the
    // time-out each).
    int attach(const tUsbIpTarget &target, tUsbIpAttached *attached) override;
    int detach(const tUsbIpTarget &target) override;
    std::optional<QList<tUsbIpAttached>> attachedDevices() override;

    // The two halves of attach, for a caller that imports on another thread. Import touches
    // nothing of an attacher (any thread); it connects, sends OP_REQ_IMPORT and reads the reply:
    // the connected descriptor, or -1 with *code set. HandOver (the attacher's thread) gives the
    // descriptor to vhci_hcd on a free port of the device's speed, or closes it.
    static int Import(const tUsbIpTarget &target, int timeoutMs, usbip::Device *device, int *code);
    int HandOver(const tUsbIpTarget &target, int fd, const usbip::Device &device, tUsbIpAttached *attached);
    int timeoutMs() const { return m_timeoutMs; }

    QString sysfsRoot() const { return m_root; }
    // vhci_hcd is there: the root has "attach", "detach" and "status".
    bool present() const;

private:
    // The ports of every status file ("status", "status.1", …); nullopt when none is readable.
    std::optional<QList<usbip::VhciPort>> readStatus() const;
    bool writeFile(const char *name, const QByteArray &line) const;
    void forget(qsizetype index);

    QString m_root;
    int m_timeoutMs;
    QList<tUsbIpAttached> m_held;
};
