// Reply datagrams as a unit writes them, for the protocol tests.
#pragma once

#include "client/devconfig/unit_frames.h"

#include <QList>

// A scan reply: type, name, serial, then 14 bytes (address, mask, MAC), then two more items.
inline QByteArray ScanReply(const QByteArray &type, const QByteArray &name, const QByteArray &serial,
                            QList<int> ipMaskMac, QList<QByteArray> more = {QByteArray("v"), QByteArray("x")})
{
    auto item = [](const QByteArray &b) {
        QByteArray out;
        out.append(char(b.size() >> 8));
        out.append(char(b.size() & 0xFF));
        return out + b;
    };
    QByteArray numbers;
    for (int v : ipMaskMac)
        numbers.append(char(v));
    QByteArray payload = item(type) + item(name) + item(serial) + item(numbers);
    for (const QByteArray &m : more)
        payload += item(m);
    return BuildFrame(UnitCode::Reading, UnitCode::SubAllParams, payload);
}

inline QList<int> Addressing(int lastIp)
{
    return {192, 168, 0, lastIp, 255, 255, 255, 0, 0x00, 0x1a, 0x2b, 0xc3, 0x04, 0xfe};
}
