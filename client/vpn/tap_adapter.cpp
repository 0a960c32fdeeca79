/*
 * Tries each interface directory in name order; ordinary interfaces have no tun_flags file, so a
 * failed open just moves on.
 */
#include "client/vpn/tap_adapter.h"

#include <QDir>
#include <QFile>

QString GetTapAdapter(const QString &sysClassNet)
{
    constexpr unsigned IffTap = 0x0002; // IFF_TAP of <linux/if_tun.h>
    const QDir dir(sysClassNet);
    const QStringList names = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    for (const QString &name : names) {
        QFile flags(dir.filePath(name + QStringLiteral("/tun_flags")));
        if (!flags.open(QIODevice::ReadOnly))
            continue;
        bool ok = false;
        // Base 0 takes the kernel's "0x" form: 0x1002 has the TAP bit, 0x1001 (TUN) does not.
        const unsigned value = QString::fromLatin1(flags.readAll()).trimmed().toUInt(&ok, 0);
        if (ok && (value & IffTap))
            return name;
    }
    return QString();
}
