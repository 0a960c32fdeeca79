// Recording stand-ins for the message window and the parts the controller calls.
#pragma once

#include "client/core/main_controller.h"
#include "client/core/parameters.h"

#include <QStringList>

// Stands in for the message window and the controller's peers, and notes what the controller does
// to them. Messages are kept with their text and type, and peer calls as method names in the order
// they came. The public flags and lists in the peers recorder decide what its queries answer, so a
// test changes them before it runs the step it checks. Nothing here empties the lists, so a check
// sees everything since construction.
struct RecordedMessage {
    QString text;
    int type;
};

class MessageRecorder : public MessageView
{
public:
    QList<RecordedMessage> messages;
    void show_message(const QString &text, int type) override { messages.append({text, type}); }
};

class PeersRecorder : public ControllerPeers
{
public:
    QStringList calls;
    // ServiceRunning looks names up here by exact text. A test that removes one makes that service
    // count as not running.
    QStringList runningServices{QStringLiteral("orvaneserv"),
                                QStringLiteral("OpenVPNServiceInteractive$Orvane")};
    bool serverReachable = true;
    int foundPort = 0;
    bool adapterPresent = true;

    QStringList testedServers; // the server name each TestServerConnection found set

    // portIndex is written only when the server counts as reachable; on failure the caller keeps
    // the value it passed in.
    bool TestServerConnection(int &portIndex) override
    {
        calls << QStringLiteral("TestServerConnection");
        testedServers << GlobalSettings.vpnServerDNSIP;
        if (serverReachable)
            portIndex = foundPort;
        return serverReachable;
    }
    bool ServiceRunning(const QString &name) override
    {
        // The service name is part of the entry, so a check has to look for the text with the name
        // after the colon.
        calls << QStringLiteral("ServiceRunning:") + name;
        return runningServices.contains(name);
    }
    void ConnectServiceInterface() override { calls << QStringLiteral("ConnectServiceInterface"); }
    void DisconnectServiceInterface() override { calls << QStringLiteral("DisconnectServiceInterface"); }
    void StopOpenVPNService() override { calls << QStringLiteral("StopOpenVPNService"); }
    void VCOMLanSettings() override { calls << QStringLiteral("VCOMLanSettings"); }
    void OpenVCOM_Port() override { calls << QStringLiteral("OpenVCOM_Port"); }
    void ResetInfoOrvane() override { calls << QStringLiteral("ResetInfoOrvane"); }
    void StopVCOMLan() override { calls << QStringLiteral("StopVCOMLan"); }
    void CleanUpVCOMPorts() override { calls << QStringLiteral("CleanUpVCOMPorts"); }
    void DeleteRoutes() override { calls << QStringLiteral("DeleteRoutes"); }
    void DisconnectOpenVPN() override { calls << QStringLiteral("DisconnectOpenVPN"); }
    void CancelConnectionAttempt() override { calls << QStringLiteral("CancelConnectionAttempt"); }
    void FreeRouteLists() override { calls << QStringLiteral("FreeRouteLists"); }
    // The one peer method that leaves no entry in calls, so this query does not disturb a check on
    // the call order.
    bool TunnelAdapterPresent() override { return adapterPresent; }
    void StatusTick() override { calls << QStringLiteral("StatusTick"); }
    void ConnectionRequests() override { calls << QStringLiteral("ConnectionRequests"); }
    void SetUSB_State2Web() override { calls << QStringLiteral("SetUSB_State2Web"); }
};
