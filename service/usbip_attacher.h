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
    // `timeoutMs` bounds the TCP connect and the import reply each, and how long an attach
    // waits for vhci_hcd's status to show the port in use.
    explicit UsbIpAttacher(QString sysfsRoot, int timeoutMs = 3000);
    ~UsbIpAttacher() override;
    UsbIpAttacher(const UsbIpAttacher &) = delete;
    UsbIpAttacher &operator=(const UsbIpAttacher &) = delete;

    int attach(const tUsbIpTarget &target, tUsbIpAttached *attached) override;
    int detach(const tUsbIpTarget &target) override;
    std::optional<QList<tUsbIpAttached>> attachedDevices() override;

    QString sysfsRoot() const { return m_root; }
    // vhci_hcd is there: the root has "attach", "detach" and "status".
    bool present() const;

private:
    // The ports of every status file ("status", "status.1", …); nullopt when none is readable.
    std::optional<QList<usbip::VhciPort>> readStatus() const;
    bool writeFile(const char *name, const QByteArray &line) const;
    // Connects and imports; the connected descriptor, or -1 with *code set.
    int import(const tUsbIpTarget &target, usbip::Device *device, int *code) const;
    void forget(qsizetype index);

    QString m_root;
    int m_timeoutMs;
    QList<tUsbIpAttached> m_held;
};
