// The client's settings in memory: the general settings and the 64 server slots.
#pragma once

#include <QString>

#include <array>

struct tVCOMSet {
    QString com;
    QString port;
    bool inactive = true;
    bool present = true;
};

struct tServer {
    QString name;        // empty marks an empty slot
    QString servername;
    QString checkip;
    QString username;
    QString password;    // plain in memory, scrambled on disk
    QString serverfile;
    QString webport;
    QString version;     // portal generation "1" or "2"
    QString certificate; // key Cert, PEM
    QString ca_cert;     // key CA, PEM
    bool unsecure = false; // not stored
    QString tls_cipher;
};

constexpr int ServerSlotCount = 64;
using tServerList = std::array<tServer, ServerSlotCount>;

struct tGlobal {
    bool ApplDebug = false;
    bool OverrideIEProxy = false;
    int ApplDebugMaxLines = 10000;
    QString serverfile;
    QString config_path;
    QString proxy_name;
    QString use_proxy;
    QString proxy_port;
    QString proxy_username;
    QString proxy_password;
    QString login_username;
    QString login_password;
    int port = 0;
    int port_choice = 0;
    QString used_tls_cipher;
    bool remember_me = false;
    bool dont_show_connectpanel = false;
    bool extended_logging = false;
    bool dont_dnscheck = false;
    bool dont_portcheck = false;
    bool connect_after_programstart = false;
    int ErrorCountConnOrvane = 3;
    QString ApplicationName;
    QString ServiceName;
    int ApplicationColor = 255;
    QString Manufacturer;
    QString InstalledPath;
    QString RegPath;
    QString InstalledMode;
    QString ApplicationDataPath;
    QString vpnServerDNSIP;
    QString vpnServerCheckIP;
    QString vpnServercertificate;
    QString vpnServerca_cert;
    QString webport;
    QString version;
    QString ManufacturerWEB;
    QString ManufacturerSupport;
    QString ManufacturerCheckTool;
    bool UseOwnBrowser = false;
    int RetryPortCheck = 3;
    QString UnitName;
    QString ConnectButtonName;
    QString lastSelectedServer;
    QString portalurl;
    tVCOMSet VCOM1;
    tVCOMSet VCOM2;
    bool TCPNODELAY1 = false;
    bool TCPNODELAY2 = false;
    bool VCOM_overwrite_connection = false;
    bool VCOM1_WIRING = false;
    int VCOM1_WIRE_DTR = 128;
    int VCOM1_WIRE_RTS = 16;
    int VCOM1_WIRE_OUT1 = 64;
    int VCOM1_WIRE_OUT2 = 64;
    bool VCOM2_WIRING = false;
    int VCOM2_WIRE_DTR = 128;
    int VCOM2_WIRE_RTS = 16;
    int VCOM2_WIRE_OUT1 = 64;
    int VCOM2_WIRE_OUT2 = 64;
    QString LocalIP;
    bool BindAll = true;
    double TreiberMulti = 0.1;
    bool DisablePolling = true;
    QString ConfigBindIP;
    bool L2ovl3_enable = true;
    bool L2ovl3_Log_enable = false;
    bool CheckForUpdates = true;
    bool ShowChangelogLink = true;
    QString UpdateServiceURL; // base address of the update service
    // PEM authorities trusted for the update service and its downloads beside the system's own
    // (a private service, the lab's); empty: the system's alone.
    QString UpdateServiceCAFile;
};
