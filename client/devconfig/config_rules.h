// The scan and transfer dialog's rules that need no socket: configuration file names and their
// box entries, the firmware value and its acceptance, and the adapter chosen for ConfigBindIP.
#pragma once

#include "client/devconfig/adapter_info.h"

#include <QString>
#include <QStringList>

// "T.S.name.zelq" → "T|S|name": the extension goes, the first two dots become "|".
QString ConfigFileEntry(const QString &fileName);
struct ConfigEntryParts {
    QString devicetype, serial, name;
};
// Split at the first two "|".
ConfigEntryParts SplitConfigEntry(const QString &entry);
// dataDir/devicetype.serial.name + extension; empty when the type is not a plain name
// (IsPlainUnitType).
QString ConfigFilePath(const QString &dataDir, const QString &devicetype, const QString &serial,
                       const QString &name, const QString &extension);

// The number in a firmware reply "… Version X.Y.Z -- …": X×100 + Y×10 + Z.
int decodeFirmwareVersion(const QString &_in, int &_1, int &_2, int &_3);
// The family (1, 2, 3) when the value is above the family's bound, else 0.
int getvalidFirmwareVersion(int _infw, const QString &_indevice);

// The adapter the dialog uses. index: into the list; -1 when the list is empty. storeAddress:
// the address to store in ConfigBindIP and save (empty: leave it). The two warnings as flags.
struct BindChoice {
    int index = -1;
    QString storeAddress;
    bool notFoundWarning = false;
    bool firstUseWarning = false;
};
BindChoice ChooseBindAdapter(const tNetworkInterfaceList &offered, const QString &configBindIP);
// The adapters offered in the box: every one whose address is not 0.0.0.0, in order.
tNetworkInterfaceList OfferedAdapters(const tNetworkInterfaceList &all);
