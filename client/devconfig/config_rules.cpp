/*
 * Holds the decisions of the configuration dialog as functions without state. File names become
 * box entries and are split and joined again to find the file; a firmware reply becomes one number
 * that is compared with the bound of the device's family; and the adapter list is filtered and
 * searched for the stored address. Failures show as empty texts, 0 or index -1, which the caller
 * has to test.
 */
#include "client/devconfig/config_rules.h"

#include "client/devconfig/unit_frames.h"

#include <QDir>

QString ConfigFileEntry(const QString &fileName)
{
    QString base = fileName;
    const int ext = base.lastIndexOf(QLatin1Char('.'));
    if (ext >= 0)
        base.truncate(ext);
    // Each replaced dot is no longer found by the next search, so the second pass takes the second
    // dot. Dots in the name survive: "T.S.my.unit.zel" gives "T|S|my.unit".
    for (int n = 0; n < 2; ++n) {
        const int dot = base.indexOf(QLatin1Char('.'));
        if (dot < 0)
            break;
        base[dot] = QLatin1Char('|');
    }
    return base;
}

ConfigEntryParts SplitConfigEntry(const QString &entry)
{
    // Parts that are absent stay empty, and a further "|" stays in the name.
    ConfigEntryParts p;
    const int a = entry.indexOf(QLatin1Char('|'));
    if (a < 0) {
        p.devicetype = entry;
        return p;
    }
    p.devicetype = entry.left(a);
    const int b = entry.indexOf(QLatin1Char('|'), a + 1);
    if (b < 0) {
        p.serial = entry.mid(a + 1);
        return p;
    }
    p.serial = entry.mid(a + 1, b - a - 1);
    p.name = entry.mid(b + 1);
    return p;
}

QString ConfigFilePath(const QString &dataDir, const QString &devicetype, const QString &serial,
                       const QString &name, const QString &extension)
{
    // The type comes from a unit's reply: never a path of its own.
    if (!IsPlainUnitType(devicetype))
        return QString();
    return QDir(dataDir).filePath(devicetype + QLatin1Char('.') + serial + QLatin1Char('.') + name +
                                  extension);
}

namespace {
int NumberOr0(const QString &text)
{
    bool ok = false;
    const int v = text.toInt(&ok);
    return ok ? v : 0;
}
} // namespace

int decodeFirmwareVersion(const QString &_in, int &_1, int &_2, int &_3)
{
    // Positions as 1-based, 0 for a missing text.
    const int p = _in.indexOf(QStringLiteral("Version ")) + 1;
    const int q = _in.indexOf(QStringLiteral("--")) + 1;
    // For "Version 3.2.1 -- x" p is 1 and q is 15, so count is 5: the text between, without the
    // blank before the dashes. Without "--" the count is negative and the result 0.
    const int count = q - p - 9;
    QString v = count > 0 ? _in.mid(p + 8 - 1, count) : QString();
    int dot = v.indexOf(QLatin1Char('.'));
    _1 = NumberOr0(v.left(qMax(dot, 0)));
    v.remove(0, dot + 1);
    dot = v.indexOf(QLatin1Char('.'));
    _2 = NumberOr0(v.left(qMax(dot, 0)));
    v.remove(0, dot + 1);
    _3 = NumberOr0(v);
    return _1 * 100 + _2 * 10 + _3;
}

int getvalidFirmwareVersion(int _infw, const QString &_indevice)
{
    // The bound itself is refused: by default 3.2.0 (320) gives 0 and 3.2.1 (321) gives family 1.
    int family = 1, bound = 320;
    if (_indevice.contains(QStringLiteral("KVR7"))) {
        family = 2;
        bound = 110;
    } else if (_indevice.contains(QStringLiteral("KVR52")) || _indevice.contains(QStringLiteral("418-332")) ||
               _indevice.contains(QStringLiteral("418-333"))) {
        family = 3;
        bound = 106;
    }
    return _infw > bound ? family : 0;
}

tNetworkInterfaceList OfferedAdapters(const tNetworkInterfaceList &all)
{
    tNetworkInterfaceList out;
    for (const tNetworkInterface &n : all)
        if (n.AddrIP != QStringLiteral("0.0.0.0"))
            out.append(n);
    return out;
}

BindChoice ChooseBindAdapter(const tNetworkInterfaceList &offered, const QString &configBindIP)
{
    BindChoice c;
    if (offered.isEmpty())
        return c;
    // The first entry stays chosen, with nothing to store, when the search below finds just
    // 127.0.0.1.
    c.index = 0;
    const bool firstUse = configBindIP == QStringLiteral("0.0.0.0");
    bool found = false;
    if (!firstUse) {
        for (int i = 0; i < offered.size(); ++i)
            if (offered.at(i).AddrIP == configBindIP) {
                c.index = i;
                found = true;
                break;
            }
    }
    if (firstUse || !found) {
        for (int i = 0; i < offered.size(); ++i) {
            const QString a = offered.at(i).AddrIP;
            if (a != QStringLiteral("0.0.0.0") && a != QStringLiteral("127.0.0.1")) {
                c.index = i;
                c.storeAddress = a;
                break;
            }
        }
        c.notFoundWarning = !firstUse;
        c.firstUseWarning = firstUse;
    }
    return c;
}
