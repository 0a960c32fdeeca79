// The actions of the connector's diagnostic window: each button runs one operation of the
// connector or of the service control, and the window's text area shows the connector's
// diagnostic lines together with the lines these actions add. No widgets: the window in
// client/ui only lays the buttons out and shows what arrives here.
#pragma once

#include <QList>
#include <QObject>
#include <QString>

class TForm_ovpn_connector;

class ConnectorConsole : public QObject
{
    Q_OBJECT
public:
    enum Action {
        ConnectService,
        DisconnectService,
        HoldRelease,
        State,
        Restart,
        StateOn,
        StateOff,
        FreeCommand,   // the first edit field's text to the management interface
        OrvaneHttpGet, // getinfo.php? + the second edit field
        OrvaneHttpSet, // setinfo.php? + the third edit field
        StatusService,
        StartService,
        StopService,
        StartOpenVPNService,
        StopOpenVPNService,
        RestartOpenVPNService,
    };
    struct Button {
        Action action;
        QString caption;
    };
    // Every button in the window's order.
    static QList<Button> Buttons();

    explicit ConnectorConsole(TForm_ovpn_connector &connector, QObject *parent = nullptr);

    // Runs one button's action; argument is the text of the edit field the action reads.
    void run(Action action, const QString &argument = QString());

    // The privileged service (the configured name, "orvaneserv" by default) and the launcher's
    // service for the configured application name.
    static QString ServiceName();
    static QString OpenVPNServiceName();

signals:
    // A line for the text area: the connector's own lines and the portal request results.
    void diagnosticLine(const QString &text);
    // A message the window shows in a box of its own ("Status Service").
    void message(const QString &text);

private:
    void portalRequest(const QString &page, const QString &query, const QString &verb);

    TForm_ovpn_connector &m_connector;
};
