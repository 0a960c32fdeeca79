// libFuzzer target over what a USB/IP server and the kernel hand the client: the device list and
// import replies (decoded, encoded again and decoded to the same devices; any shorter prefix of a
// whole reply still waits for more), a request as a server reads it, and vhci_hcd's status text
// (parsed, written and parsed to the same ports). Consumed counts past the input, a broken round
// trip or a prefix taken as whole traps.
#include "client/usb/usbip_wire.h"

#include <cstddef>
#include <cstdint>

namespace {
void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

template<typename Decode> void checkPrefixes(const QByteArray &data, qsizetype consumed, Decode decode)
{
    // A few cut points, so a long reply stays cheap: each shorter prefix is not yet whole.
    for (const qsizetype cut : {qsizetype(0), consumed / 3, consumed / 2, consumed - 1}) {
        if (cut >= 0 && cut < consumed)
            check(decode(QByteArrayView(data).first(cut)).result != usbip::Decoded::Ok);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));

    const usbip::DevlistReply list = usbip::DecodeDevlistReply(input);
    check(list.consumed >= 0 && list.consumed <= input.size());
    if (list.result == usbip::Decoded::Ok) {
        check(list.status == 0 && quint32(list.devices.size()) <= usbip::MaxDevices);
        for (const usbip::Device &d : list.devices)
            check(d.interfaces.size() == d.numInterfaces && d.path.size() < usbip::PathSize &&
                  d.busId.size() < usbip::BusIdSize);
        const QByteArray again = usbip::EncodeDevlistReply(list.devices);
        check(again.size() == list.consumed);
        const usbip::DevlistReply reread = usbip::DecodeDevlistReply(again);
        check(reread.result == usbip::Decoded::Ok && reread.devices == list.devices);
        checkPrefixes(input, list.consumed, usbip::DecodeDevlistReply);
    } else {
        check(list.result == usbip::Decoded::Bad ? !list.error.isEmpty() : list.devices.isEmpty());
    }

    const usbip::ImportReply import = usbip::DecodeImportReply(input);
    check(import.consumed >= 0 && import.consumed <= input.size());
    if (import.result == usbip::Decoded::Ok) {
        const QByteArray again = usbip::EncodeImportReply(import.status, import.device);
        check(again.size() == import.consumed);
        const usbip::ImportReply reread = usbip::DecodeImportReply(again);
        check(reread.result == usbip::Decoded::Ok && reread.status == import.status);
        if (import.status == 0)
            check(reread.device == import.device && import.device.busId.size() < usbip::BusIdSize);
        checkPrefixes(input, import.consumed, usbip::DecodeImportReply);
    }

    const usbip::Request request = usbip::DecodeRequest(input);
    check(request.consumed >= 0 && request.consumed <= input.size());
    if (request.result == usbip::Decoded::Ok && request.code == usbip::OpReqImport) {
        check(request.busId.size() < usbip::BusIdSize);
        const usbip::Request reread = usbip::DecodeRequest(usbip::EncodeImportRequest(request.busId));
        check(reread.result == usbip::Decoded::Ok && reread.busId == request.busId);
    }

    const QList<usbip::VhciPort> ports = usbip::ParseVhciStatus(input);
    check(usbip::ParseVhciStatus(usbip::FormatVhciStatus(ports)) == ports);
    for (const quint32 speed : {quint32(usbip::SpeedHigh), quint32(usbip::SpeedSuper)}) {
        const int port = usbip::FreeVhciPort(ports, speed);
        if (port >= 0) {
            bool found = false;
            for (const usbip::VhciPort &p : ports)
                found = found || (p.port == port && p.hub == usbip::HubForSpeed(speed));
            check(found);
        }
    }
    return 0;
}
