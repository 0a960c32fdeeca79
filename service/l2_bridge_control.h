// What the command interface needs of the Layer-2 bridge, so that the commands
// "l2ovl3_start", "l2ovl3_stop" and "l2ovl3_getmacs" work against any bridge: the real one
// and, until it is built in, BridgeNotAvailable below.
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

// The bridge slot while this build has no Layer-2 bridge: never a monitor, never running.
class BridgeNotAvailable final : public L2BridgeControl
{
public:
    bool Init() override { return true; }
    bool hasMonitor() const override { return false; }
    bool MonLive() const override { return false; }
    QString GetPCAPVersion() const override { return QStringLiteral("not loaded!!"); }
    QString GetAdapterList() const override { return {}; }
    int StartTAPAdapter(const QString &, const QString &, bool, const QString &, int,
                        const QString &) override
    {
        return -152;
    }
    bool Stop() override { return true; }
    QString PartnerMACsText() const override { return {}; }
};
