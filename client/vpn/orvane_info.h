// The portal's session information: the active-connection record and the pure parsers of the
// getinfo/setinfo replies (reply envelope, comma text, active connection, device, LAN routes).
// No I/O here, so every reply form can be tested as a table.
#pragma once

#include <QString>
#include <QStringList>

struct tActiveConnection {
    QString vpn_client_ip;
    QString vpn_device_ip;
    QString vpn_device_network;
    QString vpn_device_netmask;
    QString vpn_device_address;
    QString vpn_server_ip;
    bool l2overl3_enabled = false;
    int l2overl3_partnerport = 0;
    int l2overl3_filtertyp = 0;
    QString l2overl3_filtertxt;
    int extendedroutes_num = 0;
    QString main_routenet_cmd;
    QString main_routekelvorn_cmd;
    QStringList extendedroutes_list;        // network "," mask "," gateway
    QStringList extendedroutes_list_cmdadd; // network " mask " mask " " gateway
    QStringList extendedroutes_list_cmddel; // network " mask " mask " " gateway (see the .cpp)
};

// The one record of the running program.
extern tActiveConnection ActiveConnection;

// Comma text: items end at the delimiter or at any character 1..32; whitespace around items is
// skipped; a double-quoted item runs to its closing quote ("" inside is one quote); two
// delimiters in a row give an empty item and a delimiter at the very end an empty last one.
QStringList SplitCommaText(const QString &text, QChar delimiter = QLatin1Char(','));

// The reply envelope "CODE:DATA" + LF of every portal request: the code, -255 for a reply shorter
// than 2 characters or a code that is not a number. data is the part after the first colon
// (still ending with CR), or the whole reply when that part is empty.
int OrvaneReplyCode(const QString &reply, QString &data);

// The active-connection data (getinfo extrainfo=1): false with fewer than 6 fields.
bool ExtractGetinfoOrvane(const QString &data, tActiveConnection &connection);
// The device data (getinfo info=device): false with fewer than 10 items.
bool GetDeviceInfos(const QString &data, QString &_lan_ip, QString &_devicetype, QString &_rs_com,
                    QString &_usbmode, QString &_service_connect);
// The LAN routes (getinfo info=device_lanroutes): fills the three route lists; true when at
// least one item had exactly network|mask|gateway.
bool ExtractGetLANRoutesinfoOrvane(int _nums, const QString &data, tActiveConnection &connection);
void ResetInfoOrvane(tActiveConnection &connection);

// The reason a failed portal request gives the user (the announce and the exchange pass share
// them): -255, -2 and -1 have a text, every other code an empty one.
QString OrvaneFailureReason(int code);
