// The Layer-2 bridge of orvaneserv on libpcap: captures on the TAP device that carries the
// tunnel, sends the frames FrameHandler picks through the tunnel by UDP, and writes the frames
// that come back from the partner onto the TAP device with pcap_inject.
//
// Threads: the command thread (this object's thread) starts, stops and answers; a capture
// thread handles each captured frame; a receive thread handles each datagram on
// <TAP address>:7801. Both worker threads are joined before a stop returns, so a stop or a new
// start never races a frame in flight. When the TAP device goes away (the tunnel is down), the
// capture thread ends and the command thread stops the bridge and says so in the logs.
#pragma once

#include "service/bridge/frame_handler.h"
#include "service/l2_bridge_control.h"
#include "service/service_log.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

namespace lanseek {

// A TAP device (a tun device in TAP mode) and its first IPv4 address.
struct TapDevice {
    QString name;
    std::optional<std::uint32_t> address; // host order
    std::uint32_t mask = 0;
};

// Every TAP device of this network namespace (/sys/class/net/*/tun_flags), by name.
QList<TapDevice> ListTapDevices();
// The TAP device that carries the tunnel: of several, the one whose network holds `partnerIp`,
// else the first with an IPv4 address, else the first.
std::optional<TapDevice> ChooseTapDevice(const QList<TapDevice> &taps, std::uint32_t partnerIp);

} // namespace lanseek

class TForm_L2ovL3 final : public QObject, public L2BridgeControl
{
    Q_OBJECT
public:
    explicit TForm_L2ovL3(ServiceLogs &logs, QObject *parent = nullptr);
    ~TForm_L2ovL3() override;

    bool Init() override;
    bool hasMonitor() const override { return m_initialised; }
    bool MonLive() const override { return m_monLive; }
    QString GetPCAPVersion() const override;
    QString GetAdapterList() const override;
    int StartTAPAdapter(const QString &partnerIp, const QString &partnerPort, bool logging,
                        const QString &filterTxt, int filterTyp, const QString &routerIp) override;
    bool Stop() override;
    QString PartnerMACsText() const override { return m_partners.commaText(); }

    QString adapterName() const { return m_adapter; }
    lanseek::FrameCounters counters() const;

private:
    class Logs;
    struct Worker;
    int Start();
    void captureLoop();
    void receiveLoop();
    void onDeviceGone();
    void stopWorker();
    void dataLog(const QString &text);

    ServiceLogs &m_logs;
    std::unique_ptr<Logs> m_frameLog;
    bool m_initialised = false;
    bool m_monLive = false; // changed on the command thread only
    lanseek::PartnerMacs m_partners;
    QString m_vPartnerIp = QStringLiteral("0.0.0.0");
    QString m_vPartnerPort = QStringLiteral("7801");
    QString m_vRouterIp = QStringLiteral("0.0.0.0");
    std::uint32_t m_vFilterTyp = 0;
    QString m_vFilterTxt;
    QString m_adapter; // the chosen TAP device
    std::unique_ptr<Worker> m_worker;
};
