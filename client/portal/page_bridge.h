// The bridge between the portal page and the client: console commands, the navigation and
// request checks on what the page sends, downloads, script dialogs, authentication challenges
// and external protocols. It works on the controller's run-time state; dialogs and the device
// services it stops are reached through the small interfaces below.
#pragma once

#include "client/portal/browser.h"

#include <QString>

class TForm_Main;
class CertificateTrust;

// The device-side services the bridge stops or starts; later parts fill them in.
class BridgePeers
{
public:
    virtual ~BridgePeers() = default;
    virtual void StopVCOMLAN() {}
    virtual bool USBDeviceConnected() { return false; }
    virtual void StopUSBoverIP() {}
    // Stops the Layer-2 bridge through the service and clears the session's l2overl3_enabled.
    virtual void StopLanseek() {}
    virtual void SetUSB_State2Web() {}
    // The scan and configuration-transfer dialog for a stored device configuration.
    virtual void ConfigureDevice(const QString &name, const QString &serial, const QString &deviceType,
                                 bool conftooloff)
    {
        Q_UNUSED(name);
        Q_UNUSED(serial);
        Q_UNUSED(deviceType);
        Q_UNUSED(conftooloff);
    }
};

// The dialogs the bridge shows, run on the main thread while the page's event waits.
class BridgeDialogs
{
public:
    virtual ~BridgeDialogs() = default;
    virtual void Alert(const QString &message) = 0;
    // Yes → true.
    virtual bool Confirm(const QString &message) = 0;
    // TForm_PWDDlg with its description line; OK → true with the entered values.
    virtual bool PasswordDialog(const QString &description, QString &user, QString &password) = 0;
};

class PageBridge : public BrowserHandler
{
public:
    PageBridge(TForm_Main &main, BridgePeers &peers, BridgeDialogs *dialogs = nullptr);
    void setDialogs(BridgeDialogs *dialogs) { m_dialogs = dialogs; }

    void ConsoleMessage(const QString &message) override;
    void BeforeBrowse(const QString &method, const QString &url) override;
    bool BeforeResourceLoad(const QString &method, const QString &url, const QByteArray &postData) override;
    DownloadTarget BeforeDownload(const QString &suggestedName, const QString &url) override;
    void DownloadUpdated(DownloadState state, int percent) override;
    ScriptDialogAnswer ScriptDialog(ScriptDialogType type, const QString &message) override;
    bool GetAuthCredentials(bool isProxy, const QString &host, int port, const QString &realm,
                            const QString &scheme, QString &user, QString &password) override;
    bool ExternalProtocol(const QString &url) override;
    bool CertificateError(const CertificateErrorInfo &info) override;
    void setCertificateTrust(CertificateTrust *trust) { m_trust = trust; }

    // Virtual serial ports, USB devices and the Layer-2 bridge of the session are stopped.
    void StopDeviceServices();
    void SetUSB_State2Web() { m_peers.SetUSB_State2Web(); }

    // Whether a device-download name part can become part of a file name in the data directory.
    static bool SafeFileNamePart(const QString &part);

private:
    TForm_Main &m_main;
    BridgePeers &m_peers;
    BridgeDialogs *m_dialogs;
    CertificateTrust *m_trust = nullptr;
    QString m_storedFile; // the device configuration being downloaded
};
