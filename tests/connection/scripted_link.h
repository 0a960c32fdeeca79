// A scripted VPN side for the connection controller: it records every call and answers with
// what the test set up (a connect result, a sequence of announcement results, a port test).
#pragma once

#include "client/connection/connection_link.h"

#include <QList>
#include <QStringList>

#include <functional>

// Takes the place of the real VPN connector behind ConnectionLink, so that a test steers the
// controller without OpenVPN or a service. Methods that act append one line to calls, in the order
// they are made; the plain getters and ConnectionEstablished add none, so a test may compare the
// whole list. Two hooks let the test step in: one runs while the controller waits in ConnectOVPN,
// the other when it reports an established connection. The status in ovpn is handed out by
// reference, so both sides read and change the same object.
class ScriptedLink : public ConnectionLink
{
public:
    tOVPN ovpn;
    QStringList calls;
    bool portTestPasses = true;
    int portFound = 1;
    int connectResult = 1;
    Tovpn_error connectError = teop_NONE;
    std::function<void()> duringConnect; // runs inside ConnectOVPN, as page events would
    QList<int> announceResults{1};       // the last one repeats
    bool cancel = false;
    bool lanseekEnabled = false;
    QString errMsg = QStringLiteral("no PID");
    QString ip = QStringLiteral("10.8.0.50"), network = QStringLiteral("192.168.50.0/24");
    int established = 0; // ConnectionEstablished calls, with Connected2VPN_V2 as it was then
    std::function<void()> onEstablished;

    tOVPN &ovpnStatus() override { return ovpn; }
    void ConnectionEstablished() override
    {
        ++established;
        if (onEstablished)
            onEstablished();
    }
    int ConnectOVPN(const QString &user, const QString &password, const QString &, const QString &) override
    {
        calls << QStringLiteral("ConnectOVPN %1/%2").arg(user, password);
        // Cleared before the hook, so that a cancel made inside it is still set when the test
        // looks.
        cancel = false;
        if (duringConnect)
            duringConnect();
        // Written after the hook and just when the test set one; an error the hook itself put into
        // ovpn.lasterror stays.
        if (connectError != teop_NONE)
            ovpn.lasterror = connectError;
        return connectResult;
    }
    bool DisConnectOVPN() override
    {
        calls << QStringLiteral("DisConnectOVPN");
        return true;
    }
    void SetCancelConnection(bool c) override
    {
        calls << QStringLiteral("Cancel");
        cancel = c;
    }
    QString ovpnPID() const override { return QStringLiteral("4711"); }
    QString ovpnErrNum() const override { return QStringLiteral("2"); }
    QString ovpnErrMsg() const override { return errMsg; }
    bool ConnectToOrvaneServ() override
    {
        calls << QStringLiteral("ConnectToOrvaneServ");
        return true;
    }
    bool DisconnectFromOrvaneServ() override
    {
        calls << QStringLiteral("DisconnectFromOrvaneServ");
        return true;
    }
    bool StopOVPNService() override
    {
        calls << QStringLiteral("StopOVPNService");
        return true;
    }
    bool TestServerConnection(int &portIndex) override
    {
        calls << QStringLiteral("TestServerConnection");
        // A failed test leaves the caller's index as it was.
        if (portTestPasses)
            portIndex = portFound;
        return portTestPasses;
    }
    int SetInfoOrvane(const QString &user, const QString &os, const QString &version) override
    {
        calls << QStringLiteral("SetInfoOrvane %1").arg(user);
        lastOs = os;
        lastVersion = version;
        // An entry is taken off while more than one is left, so {-255, -1} gives -255, then -1
        // from there on. An empty list gives 0.
        return announceResults.size() > 1 ? announceResults.takeFirst() : announceResults.value(0);
    }
    void CommunicateOrvane() override { calls << QStringLiteral("CommunicateOrvane"); }
    void DeleteRoutes2Device() override { calls << QStringLiteral("DeleteRoutes2Device"); }
    void ResetInfoOrvane() override { calls << QStringLiteral("ResetInfoOrvane"); }
    bool LanseekEnabled() const override { return lanseekEnabled; }
    void StopLanseek() override { calls << QStringLiteral("StopLanseek"); }
    QString deviceIp() const override { return ip; }
    QString deviceNetwork() const override { return network; }

    // Matches from the start of the line, so ConnectOVPN does not count DisConnectOVPN.
    int count(const QString &prefix) const
    {
        int n = 0;
        for (const QString &c : calls)
            n += c.startsWith(prefix) ? 1 : 0;
        return n;
    }
    QString lastOs, lastVersion;
};
