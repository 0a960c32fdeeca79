// The tunnel's DNS on the client side: the up/down reports of OpenVPN's management interface
// (--management-up-down) read into the device and the dhcp-options of profile and push, the
// request line the service gets, and the connector sending "linkdns_set" at up and
// "linkdns_revert" at down on its service connection, never into another command's wait, while
// the reports' values change nothing of the connection state.
#include "fake_line_peer.h"

#include "client/core/parameters.h"
#include "client/vpn/link_dns_client.h"
#include "client/vpn/ovpn_command_line.h"
#include "client/vpn/ovpn_connector.h"

#include <QtTest>

namespace {
// Builds one whole report as OpenVPN prints it. "UP", "tap0" and one option give six lines: the
// event, dev_type, dev=tap0, foreign_option_1, verb and END.
QStringList report(const char *event, const QString &device, const QStringList &options)
{
    // dev_type starts like dev, so a reader that matched the name loosely would take "tap" for the
    // device.
    QStringList lines{QStringLiteral(">UPDOWN:") + QLatin1String(event),
                      QStringLiteral(">UPDOWN:ENV,dev_type=tap")};
    // A null device leaves the line out altogether; an empty but non-null string would still give
    // "dev=".
    if (!device.isNull())
        lines << QStringLiteral(">UPDOWN:ENV,dev=") + device;
    // Numbering starts at 1. The option text is filled in last, so a percent sign in it, as in
    // "fe80::1%tap0", is not taken for a placeholder.
    for (qsizetype i = 0; i < options.size(); ++i)
        lines << QStringLiteral(">UPDOWN:ENV,foreign_option_%1=%2").arg(i + 1).arg(options.at(i));
    lines << QStringLiteral(">UPDOWN:ENV,verb=3") << QStringLiteral(">UPDOWN:ENV,END");
    return lines;
}
} // namespace

// The tests share no members: each makes its own report reader, connector and peer, so they can
// run alone or in any order.
class TestLinkDnsClient : public QObject
{
    Q_OBJECT
private slots:
    void readsUpDownReports_data();
    void readsUpDownReports();
    void ordersOptionsByNumber();
    void startsOpenVpnWithUpDownReports();
    void setsAtUpRevertsAtDown();
    void reportValuesChangeNoState();
    void waitsForACommandInFlight();
};

// device and options go into report(); line is the request expected from it, empty when none may
// be sent; dropped lists the values that must be reported as left out.
void TestLinkDnsClient::readsUpDownReports_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("dropped");

    // DNS and DNS6 share one server list, and DOMAIN and DOMAIN-SEARCH share one domain list, each
    // in option order.
    QTest::newRow("profile and push")
        << "tap0"
        << QStringList{"dhcp-option DNS 10.0.1.1", "dhcp-option DOMAIN corp.example",
                       "dhcp-option DNS6 fd00::53", "dhcp-option DOMAIN-SEARCH lan.corp.example"}
        << "linkdns_set tap0 10.0.1.1,fd00::53 corp.example,lan.corp.example" << QStringList{};
    // Without domains the line ends after the servers, with no trailing space.
    QTest::newRow("servers only") << "tap1" << QStringList{"dhcp-option DNS 10.0.1.1"}
                                  << "linkdns_set tap1 10.0.1.1" << QStringList{};
    // Domains compare without regard to case and the first spelling stays, so "A.example" vanishes
    // behind "a.example". A repeated value is not reported as dropped.
    QTest::newRow("duplicates once") << "tap0"
                                     << QStringList{"dhcp-option DNS 10.0.1.1", "dhcp-option DNS 10.0.1.1",
                                                    "dhcp-option DOMAIN a.example",
                                                    "dhcp-option DOMAIN A.example",
                                                    "dhcp-option ADAPTER_DOMAIN_SUFFIX b.example"}
                                     << "linkdns_set tap0 10.0.1.1 a.example,b.example" << QStringList{};
    // Options that have nothing to do with DNS are passed over and not listed as dropped either.
    QTest::newRow("not for DNS") << "tap0"
                                 << QStringList{"dhcp-option NTP 10.0.1.5", "dhcp-option WINS 10.0.1.6",
                                                "dhcp-option DISABLE-NBT", "dhcp-option DNS 10.0.1.1"}
                                 << "linkdns_set tap0 10.0.1.1" << QStringList{};
    // Values the service would refuse, and with them the whole request, stay behind.
    QTest::newRow("refusable values dropped")
        << "tap0" << QStringList{"dhcp-option DNS dns.example",      "dhcp-option DNS 10.1",
                                 "dhcp-option DNS 0.0.0.0",          "dhcp-option DNS 010.0.0.1",
                                 "dhcp-option DNS6 fe80::1%tap0",    "dhcp-option DNS 10.0.1.1",
                                 "dhcp-option DOMAIN ~corp.example", "dhcp-option DOMAIN corp.example.",
                                 "dhcp-option DOMAIN _x.example",    "dhcp-option DOMAIN ok.example"}
        << "linkdns_set tap0 10.0.1.1 ok.example"
        << QStringList{"dns.example",  "10.1",          "0.0.0.0",       "010.0.0.1",
                       "fe80::1%tap0", "~corp.example", "corp.example.", "_x.example"};
    QStringList nine;
    for (int i = 1; i <= 9; ++i)
        nine << QStringLiteral("dhcp-option DNS 10.0.0.%1").arg(i);
    QTest::newRow("at most eight servers")
        << "tap0" << nine
        << "linkdns_set tap0 10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5,10.0.0.6,10.0.0.7,10.0.0.8"
        << QStringList{"10.0.0.9"};
    // Domains alone make no request, and the domain does not count as dropped.
    QTest::newRow("domains without a server")
        << "tap0" << QStringList{"dhcp-option DOMAIN corp.example"} << "" << QStringList{};
    QTest::newRow("no options") << "tap0" << QStringList{} << "" << QStringList{};
    QTest::newRow("no device") << QString() << QStringList{"dhcp-option DNS 10.0.1.1"} << "" << QStringList{};
}

void TestLinkDnsClient::readsUpDownReports()
{
    QFETCH(QString, device);
    QFETCH(QStringList, options);
    QFETCH(QString, line);
    QFETCH(QStringList, dropped);
    UpDownReport r;
    const QStringList lines = report("UP", device, options);
    // Stops before the last line: the event may come only with END, when device and options are
    // complete.
    for (qsizetype i = 0; i + 1 < lines.size(); ++i)
        QCOMPARE(r.feed(lines.at(i)), UpDownReport::Event::None);
    QCOMPARE(r.feed(lines.last()), UpDownReport::Event::Up);
    QCOMPARE(LinkDnsSetLine(r.dns()), line);
    QCOMPARE(r.dns().dropped, dropped);
    // ENV lines outside a report, and a report's end without its start, are no event.
    QCOMPARE(r.feed(QStringLiteral(">UPDOWN:ENV,dev=tap9")), UpDownReport::Event::None);
    QCOMPARE(r.feed(QStringLiteral(">UPDOWN:ENV,END")), UpDownReport::Event::None);
    // The same line as before shows that the stray dev=tap9 did not replace the device. In the "no
    // device" row it shows that the stray line did not supply one.
    QCOMPARE(LinkDnsSetLine(r.dns()), line);
}

void TestLinkDnsClient::ordersOptionsByNumber()
{
    // The environment is not in option order; foreign_option_10 comes after foreign_option_9.
    UpDownReport r;
    // Options arrive as 10, 9, 1 with the device in between. Sorting the names as text would give
    // 1, 10, 9, so the expected order 1, 9, 10 needs the number compared.
    r.feed(QStringLiteral(">UPDOWN:UP"));
    r.feed(QStringLiteral(">UPDOWN:ENV,foreign_option_10=dhcp-option DNS 10.0.0.10"));
    r.feed(QStringLiteral(">UPDOWN:ENV,dev=tap3"));
    r.feed(QStringLiteral(">UPDOWN:ENV,foreign_option_9=dhcp-option DNS 10.0.0.9"));
    r.feed(QStringLiteral(">UPDOWN:ENV,foreign_option_1=dhcp-option DNS 10.0.0.1"));
    QCOMPARE(r.feed(QStringLiteral(">UPDOWN:ENV,END")), UpDownReport::Event::Up);
    QCOMPARE(LinkDnsSetLine(r.dns()), QStringLiteral("linkdns_set tap3 10.0.0.1,10.0.0.9,10.0.0.10"));
    // The same reader takes a second report, so it must be ready for a new one after END.
    r.feed(QStringLiteral(">UPDOWN:DOWN"));
    r.feed(QStringLiteral(">UPDOWN:ENV,dev=tap3"));
    QCOMPARE(r.feed(QStringLiteral(">UPDOWN:ENV,END")), UpDownReport::Event::Down);
}

void TestLinkDnsClient::startsOpenVpnWithUpDownReports()
{
    tGlobal global;
    global.serverfile = QStringLiteral("a.ovpn");
    const QString line = BuildOvpnCommandLine(global, QStringLiteral("/run/user/1/m.sock"));
    // The spaces on both sides make sure that the option stands as an argument of its own.
    QVERIFY2(line.contains(QLatin1String(" --management-up-down ")), qPrintable(line));
}

void TestLinkDnsClient::setsAtUpRevertsAtDown()
{
    FakeLinePeer service;
    service.setGreeting("Welcome to Orvane server\r\n");
    // The prefix matches both linkdns_set and linkdns_revert, so either gets an OK.
    service.addRule(QStringLiteral("linkdns_"), "OK\r\n");
    // Port 0 lets the system choose a free port; port() gives the real number only after this
    // call.
    QVERIFY(service.listen(0));
    TForm_ovpn_connector c;
    c.setOrvaneServPort(service.port());
    QVERIFY(c.ConnectToOrvaneServ());

    // The lines go straight into the connector's handler for management output, so no OpenVPN is
    // needed here.
    for (const QString &l : report(
             "UP", QStringLiteral("tap0"),
             {QStringLiteral("dhcp-option DNS 10.0.1.1"), QStringLiteral("dhcp-option DOMAIN corp.example")}))
        c.mgmConsoleOVPNLine(l);
    // Comparing the whole list also catches an extra command, which a look at the first entry
    // would miss.
    QTRY_COMPARE(service.received, QStringList(QStringLiteral("linkdns_set tap0 10.0.1.1 corp.example")));
    for (const QString &l :
         report("DOWN", QStringLiteral("tap0"), {QStringLiteral("dhcp-option DNS 10.0.1.1")}))
        c.mgmConsoleOVPNLine(l);
    // The size is awaited first, because at(1) must not be called on a shorter list.
    QTRY_COMPARE(service.received.size(), 2);
    QCOMPARE(service.received.at(1), QStringLiteral("linkdns_revert tap0"));

    // A tunnel without DNS options asks for nothing, at up or at down.
    for (const char *event : {"UP", "DOWN"})
        for (const QString &l :
             report(event, QStringLiteral("tap0"), {QStringLiteral("dhcp-option NTP 10.0.1.5")}))
            c.mgmConsoleOVPNLine(l);
    // That nothing is sent cannot be polled for, so the test gives a wrong request 300 ms to
    // arrive and then counts again.
    QTest::qWait(300);
    QCOMPARE(service.received.size(), 2);
}

void TestLinkDnsClient::reportValuesChangeNoState()
{
    // A report carries values from the server (pushed options, setenv, the certificate's names):
    // text that looks like a state or an error there must not move the connection's state.
    TForm_ovpn_connector c;
    // Each value imitates text that has a meaning elsewhere in the management output: an error, a
    // success, a state line and a password prompt. The report has no device and no server, so it
    // makes no DNS request either.
    const QStringList lines{QStringLiteral(">UPDOWN:UP"),
                            QStringLiteral(">UPDOWN:ENV,X509_0_CN=ERROR: the server"),
                            QStringLiteral(">UPDOWN:ENV,foreign_option_1=dhcp-option DOMAIN SUCCESS.example"),
                            QStringLiteral(">UPDOWN:ENV,note=>STATE:1,CONNECTED,SUCCESS"),
                            QStringLiteral(">UPDOWN:ENV,other=>PASSWORD:Need 'Auth' username/password"),
                            QStringLiteral(">UPDOWN:ENV,END")};
    for (const QString &l : lines)
        c.mgmConsoleOVPNLine(l);
    // These are the values of a connector that has seen no output, so any reaction to the lines
    // above shows as a difference.
    QCOMPARE(c.ovpn_status.state, top_NIL);
    QCOMPARE(c.ovpn_status.lasterror, teop_NONE);
    QCOMPARE(c.ovpn_status.CMD_Response, QString());
    QCOMPARE(c.ovpn_status.State_LastResp, QString());
    QVERIFY(!c.HTTPAuthRequestNeeded);
}

void TestLinkDnsClient::waitsForACommandInFlight()
{
    // The up report comes while a route command waits for its reply: the DNS request goes after
    // that reply, so neither takes the other's answer.
    FakeLinePeer service;
    service.setGreeting("Welcome to Orvane server\r\n");
    // The 400 ms delay leaves the route command waiting when the up report comes at 50 ms.
    service.addRule(QStringLiteral("route"), "OK, \r\n\r\n", 400);
    // Deliberately not an OK, so that this answer cannot pass for the route's reply.
    service.addRule(QStringLiteral("linkdns_"), "FAIL,-2\r\n");
    QVERIFY(service.listen(0));
    TForm_ovpn_connector c;
    c.setOrvaneServPort(service.port());
    QVERIFY(c.ConnectToOrvaneServ());
    // Fires while RouteExecute below is waiting, which therefore has to keep the event loop
    // running. The peer lives in the same thread and could not answer otherwise.
    QTimer::singleShot(50, &c, [&c] {
        for (const QString &l :
             report("UP", QStringLiteral("tap0"), {QStringLiteral("dhcp-option DNS 10.0.1.1")}))
            c.mgmConsoleOVPNLine(l);
    });
    // This result is the real proof of the order. A DNS request sent at 50 ms would put "FAIL,-2"
    // on the connection before the route's reply at 400 ms, while the peer's list would look the
    // same in both cases.
    QCOMPARE(c.RouteExecute(QStringLiteral("route add 10.1.0.0 mask 255.255.0.0 10.0.1.1")),
             int(TForm_ovpn_connector::RouteDone));
    QTRY_COMPARE(service.received.size(), 2);
    QCOMPARE(service.received.at(1), QStringLiteral("linkdns_set tap0 10.0.1.1"));
}

// No widgets are involved, so the test runs without a display.
QTEST_GUILESS_MAIN(TestLinkDnsClient)
#include "tst_link_dns_client.moc"
