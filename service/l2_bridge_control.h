// What the command interface needs of the Layer-2 bridge, so that the commands
// "l2ovl3_start", "l2ovl3_stop" and "l2ovl3_getmacs" work against any bridge: the libpcap one
// (service/bridge/) or a test's.
#pragma once

#include <QString>

class L2BridgeControl
{
public:
    virtual ~L2BridgeControl() = default;

    // Runs one second after the command interface opened.
    virtual bool Init() = 0;
    // Whether a capture monitor exists: false before Init and when the capture library is
    // missing. The command interface refuses to start a bridge without one.
    virtual bool hasMonitor() const = 0;
    virtual bool MonLive() const = 0;
    virtual QString GetPCAPVersion() const = 0; // "not loaded!!" without a capture library
    virtual QString GetAdapterList() const = 0; // adapter descriptions as comma text
    virtual int StartTAPAdapter(const QString &partnerIp, const QString &partnerPort, bool logging,
                                const QString &filterTxt, int filterTyp, const QString &routerIp) = 0;
    virtual bool Stop() = 0;
    virtual QString PartnerMACsText() const = 0; // comma text
};
