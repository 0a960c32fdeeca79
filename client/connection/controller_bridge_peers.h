// The page bridge's device-service calls, handed to the controller's peers: the program's peers
// own the bridge stop (through the information exchange), and remote USB and the serial ports
// once their modules are there.
#pragma once

#include "client/core/main_controller.h"
#include "client/portal/page_bridge.h"

class ControllerBridgePeers : public BridgePeers
{
public:
    explicit ControllerBridgePeers(ControllerPeers &peers)
        : m_peers(peers)
    {
    }
    void StopVCOMLAN() override { m_peers.StopVCOMLan(); }
    bool USBDeviceConnected() override { return m_peers.USBDeviceConnected(); }
    void StopUSBoverIP() override { m_peers.StopUSBoverIP(); }
    void StopLanseek() override { m_peers.StopLanseek(); }
    void SetUSB_State2Web() override { m_peers.SetUSB_State2Web(); }

private:
    ControllerPeers &m_peers;
};
