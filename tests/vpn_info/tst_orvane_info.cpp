// The portal's reply formats as tables (comma text, the envelope, the active connection, the
// device, the LAN routes) and the connector's HTTP request against a scripted portal on loopback.
#include "client/vpn/orvane_info.h"
#include "client/vpn/ovpn_connector.h"
#include "scripted_portal.h"

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QtTest>

// Qt Test runs the private slots in the order declared and calls each one with a matching _data
// slot once per row of its table. There is no init or cleanup slot: each test builds its own
// record, portal and connector as locals, so no test depends on what an earlier one left behind.
class TestOrvaneInfo : public QObject
{
    Q_OBJECT
private slots:
    void commaText_data();
    void commaText();
    void envelope_data();
    void envelope();
    void activeConnection_data();
    void activeConnection();
    void shortActiveConnectionLeavesTheRecord();
    void deviceInfo_data();
    void deviceInfo();
    void lanRoutes_data();
    void lanRoutes();
    void resetClearsEverything();

    void requestFormAndLines();
    void requestsOfTheFiveOperations();
    void failedRequests_data();
    void failedRequests();
    void applicationProxyIsNotUsed();
    void silentPortalEndsWithinTheTimeOut();
};

using Items = QStringList;

// Each row gives a text, a one-character delimiter and the expected items. Whitespace counts as a
// separator next to the delimiter, which is why unquoted values with blanks come apart.
void TestOrvaneInfo::commaText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("delimiter");
    QTest::addColumn<QStringList>("items");
    QTest::newRow("empty") << ""
                           << "," << Items{};
    QTest::newRow("only whitespace") << " \t\r\n"
                                     << "," << Items{};
    QTest::newRow("plain") << "a,b,c"
                           << "," << Items{"a", "b", "c"};
    QTest::newRow("a blank splits") << "a b"
                                    << "," << Items{"a", "b"};
    QTest::newRow("whitespace around items") << "  a ,\tb \r\n"
                                             << "," << Items{"a", "b"};
    QTest::newRow("two commas give an empty item") << "a,,b"
                                                   << "," << Items{"a", "", "b"};
    // The blank between the commas belongs to the separator and adds no item of its own, so the
    // result equals that of "a,,b": three items, the middle one empty.
    QTest::newRow("comma, blank, comma") << "a, ,b"
                                         << "," << Items{"a", "", "b"};
    // A delimiter as the very last character opens one more, empty item. The next row shows the
    // exception: when whitespace such as CR LF follows the last comma, no empty item is added.
    QTest::newRow("comma at the very end") << "a,"
                                           << "," << Items{"a", ""};
    QTest::newRow("comma then line end") << "a,b,\r\n"
                                         << "," << Items{"a", "b"};
    QTest::newRow("leading comma") << ",a"
                                   << "," << Items{"", "a"};
    QTest::newRow("quoted keeps blanks and commas") << "\"a b,c\",d"
                                                    << "," << Items{"a b,c", "d"};
    // Without the C++ escapes the text is "say ""hi""". The outer quotes are dropped and each
    // doubled quote inside becomes a single one.
    QTest::newRow("doubled quote inside") << "\"say \"\"hi\"\"\""
                                          << "," << Items{"say \"hi\""};
    QTest::newRow("unterminated quote runs to the end") << "\"a b"
                                                        << "," << Items{"a b"};
    // The zero character is joined in as a QChar because a plain literal passed to QString would
    // end there. What follows it, here ",c", must not show up as an item.
    QTest::newRow("NUL ends the text")
        << QStringLiteral("a,b") + QChar(0) + QStringLiteral(",c") << "," << Items{"a", "b"};
    QTest::newRow("bar delimiter") << "192.168.1.0|255.255.255.0|10.0.1.1"
                                   << "|" << Items{"192.168.1.0", "255.255.255.0", "10.0.1.1"};
    QTest::newRow("bar delimiter, blanks split too") << "a|b c|d"
                                                     << "|" << Items{"a", "b", "c", "d"};
}

// The delimiter column is a QString so that rows can use plain literals. Only its first character
// is used, so a row must not leave it empty.
void TestOrvaneInfo::commaText()
{
    QFETCH(QString, text);
    QFETCH(QString, delimiter);
    QFETCH(QStringList, items);
    QCOMPARE(SplitCommaText(text, delimiter.at(0)), items);
}

// A reply is a number, a colon and data. The tables fix three things: -255 stands for a reply
// without a readable code, the final line feed is cut off while the CR before it stays, and the
// data is filled in even when the code is bad.
void TestOrvaneInfo::envelope_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("data");
    QTest::newRow("code 1 with data keeps the CR") << "1:abc\r\n" << 1 << "abc\r";
    QTest::newRow("negative code") << "-3:\r\n" << -3 << "\r";
    // With nothing between the colon and the line end, the caller gets the complete reply back,
    // colon and line feed included. An empty data part therefore can't be recognised by testing
    // the output for emptiness.
    QTest::newRow("empty data gives the whole reply") << "1:\n" << 1 << "1:\n";
    QTest::newRow("only the first colon splits") << "1:a:b\r\n" << 1 << "a:b\r";
    QTest::newRow("no colon") << "no colon\r\n" << -255 << "no colon\r";
    // The colon still splits here, so the output is "def\r" although the code is -255. Without a
    // colon, as in the row before, the whole text becomes the data.
    QTest::newRow("code not a number") << "abc:def\r\n" << -255 << "def\r";
    QTest::newRow("one character") << "1" << -255 << "1";
    QTest::newRow("empty") << "" << -255 << "";
}

void TestOrvaneInfo::envelope()
{
    QFETCH(QString, reply);
    QFETCH(int, code);
    QFETCH(QString, data);
    QString out;
    QCOMPARE(OrvaneReplyCode(reply, out), code);
    QCOMPARE(out, data);
}

// The items by position: 1 to 6 are the addresses in the order of the record's fields, 7 the l2
// switch, 8 the partner port, 9 the filter type, 10 the filter text, 11 the number of routes. The
// network command is built from items 5, 4 and 6, the host command from item 2 with a full mask
// and item 6.
void TestOrvaneInfo::activeConnection_data()
{
    QTest::addColumn<QString>("data");
    QTest::addColumn<QStringList>("addresses"); // six address fields
    QTest::addColumn<bool>("l2");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("filter");
    QTest::addColumn<QString>("filterText");
    QTest::addColumn<int>("routes");
    QTest::addColumn<QString>("netCmd");
    QTest::addColumn<QString>("hostCmd");
    QTest::newRow("eleven items")
        << "10.8.0.6,10.8.0.10,192.168.0.0,255.255.255.0,192.168.0.0,10.8.0.1,1,7801,0,,2\r"
        << Items{"10.8.0.6", "10.8.0.10", "192.168.0.0", "255.255.255.0", "192.168.0.0", "10.8.0.1"} << true
        << 7801 << 0 << "" << 2 << "192.168.0.0 mask 255.255.255.0 10.8.0.1"
        << "10.8.0.10 mask 255.255.255.255 10.8.0.1";
    // The filter text "ether type x" survives whole, so this format must be split at commas only.
    // The comma text rules above would turn it into three items and shift the route count.
    QTest::newRow("a blank inside a field stays")
        << "10.0.1.150,10.0.1.2,192.168.100.0,255.255.255.0,192.168.100.0,10.0.1.1,1,7802,3,ether type x,1\r"
        << Items{"10.0.1.150", "10.0.1.2", "192.168.100.0", "255.255.255.0", "192.168.100.0", "10.0.1.1"}
        << true << 7802 << 3 << "ether type x" << 1 << "192.168.100.0 mask 255.255.255.0 10.0.1.1"
        << "10.0.1.2 mask 255.255.255.255 10.0.1.1";
    // Six items are the minimum. A missing port is 0 here, unlike the unreadable port in the next
    // row, which becomes 7801.
    QTest::newRow("six fields: the rest zero or empty")
        << "10.0.1.150,10.0.1.2,192.168.100.0,255.255.255.0,192.168.100.0,10.0.1.1\r"
        << Items{"10.0.1.150", "10.0.1.2", "192.168.100.0", "255.255.255.0", "192.168.100.0", "10.0.1.1"}
        << false << 0 << 0 << "" << 0 << "192.168.100.0 mask 255.255.255.0 10.0.1.1"
        << "10.0.1.2 mask 255.255.255.255 10.0.1.1";
    // The letters show which item lands where: "e mask d f" is item 5, item 4, item 6. "yes"
    // leaves the switch off, "port" falls back to 7801, and "x" and "many" read as 0.
    QTest::newRow("numbers that do not read")
        << "a,b,c,d,e,f,yes,port,x,t,many\r" << Items{"a", "b", "c", "d", "e", "f"} << false << 7801 << 0
        << "t" << 0 << "e mask d f"
        << "b mask 255.255.255.255 f";
    QTest::newRow("Lanseek only for 1") << "a,b,c,d,e,f,2,7801,0,,0\r" << Items{"a", "b", "c", "d", "e", "f"}
                                        << false << 7801 << 0 << "" << 0 << "e mask d f"
                                        << "b mask 255.255.255.255 f";
}

void TestOrvaneInfo::activeConnection()
{
    QFETCH(QString, data);
    QFETCH(QStringList, addresses);
    QFETCH(bool, l2);
    QFETCH(int, port);
    QFETCH(int, filter);
    QFETCH(QString, filterText);
    QFETCH(int, routes);
    QFETCH(QString, netCmd);
    QFETCH(QString, hostCmd);
    tActiveConnection c;
    QVERIFY(ExtractGetinfoOrvane(data, c));
    // The order of this list is the order of the first six items in the reply, so two swapped
    // fields fail the comparison.
    QCOMPARE((Items{c.vpn_client_ip, c.vpn_device_ip, c.vpn_device_network, c.vpn_device_netmask,
                    c.vpn_device_address, c.vpn_server_ip}),
             addresses);
    QCOMPARE(c.l2overl3_enabled, l2);
    QCOMPARE(c.l2overl3_partnerport, port);
    QCOMPARE(c.l2overl3_filtertyp, filter);
    QCOMPARE(c.l2overl3_filtertxt, filterText);
    QCOMPARE(c.extendedroutes_num, routes);
    QCOMPARE(c.main_routenet_cmd, netCmd);
    QCOMPARE(c.main_routekelvorn_cmd, hostCmd);
}

// Five items are one too few. The function must return false before it writes anything, so a
// caller's record keeps its earlier values; "kept" and the still empty route command show that.
void TestOrvaneInfo::shortActiveConnectionLeavesTheRecord()
{
    tActiveConnection c;
    c.vpn_device_ip = QStringLiteral("kept");
    QVERIFY(!ExtractGetinfoOrvane(QStringLiteral("a,b,c,d,e\r"), c));
    QVERIFY(!ExtractGetinfoOrvane(QString(), c));
    QCOMPARE(c.vpn_device_ip, QStringLiteral("kept"));
    QVERIFY(c.main_routenet_cmd.isEmpty());
}

// The expected values come from items 1, 6, 9, 11 and 12 of the reply. Ten items are enough; the
// last two are optional.
void TestOrvaneInfo::deviceInfo_data()
{
    QTest::addColumn<QString>("data");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("out"); // lan ip, type, rs_com, usb mode, services switch
    QTest::newRow("twelve items")
        << "192.168.100.1,255.255.255.0,1122334455,Press-Line-1,1.0,VR-200,10.0.1.2,1,1,dev-press1,2,0\r"
        << true << Items{"192.168.100.1", "VR-200", "1", "2", "0"};
    // Without item 12 the services switch defaults to "1", so a short reply counts as services on,
    // while a missing USB mode stays empty.
    QTest::newRow("ten items: no USB mode, services on")
        << "192.168.100.1,255.255.255.0,1,N,1.0,VR-100,10.0.1.3,0,0,dev\r" << true
        << Items{"192.168.100.1", "VR-100", "0", "", "1"};
    QTest::newRow("nine items") << "a,b,c,d,e,f,g,h,i\r" << false << Items{"", "", "", "", ""};
    // This format follows the comma text rules, so "Press Line" becomes two items and everything
    // after it moves up by one. Item 6 is then "1.0" instead of "VR-200", item 11 is "dev-press1"
    // and item 12 is "2", and the function still returns true.
    QTest::newRow("a blank in the name shifts the items")
        << "192.168.100.1,255.255.255.0,1122334455,Press Line,1.0,VR-200,10.0.1.2,1,1,dev-press1,2,1\r"
        << true << Items{"192.168.100.1", "1.0", "1", "dev-press1", "2"};
}

void TestOrvaneInfo::deviceInfo()
{
    QFETCH(QString, data);
    QFETCH(bool, ok);
    QFETCH(QStringList, out);
    QString lan, type, rs, usb, services;
    QCOMPARE(GetDeviceInfos(data, lan, type, rs, usb, services), ok);
    QCOMPARE((Items{lan, type, rs, usb, services}), out);
}

// Routes are separated by commas and their three parts by bars. The list column holds the parts
// joined by commas, the add column the tail of a route command.
void TestOrvaneInfo::lanRoutes_data()
{
    QTest::addColumn<int>("nums");
    QTest::addColumn<QString>("data");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<QStringList>("add");
    QTest::newRow("two routes")
        << 2 << "192.168.101.0|255.255.255.0|10.0.1.1,192.168.102.0|255.255.0.0|10.0.1.1\r" << true
        << Items{"192.168.101.0,255.255.255.0,10.0.1.1", "192.168.102.0,255.255.0.0,10.0.1.1"}
        << Items{"192.168.101.0 mask 255.255.255.0 10.0.1.1", "192.168.102.0 mask 255.255.0.0 10.0.1.1"};
    // An item counts only with exactly three parts. The first and last are passed over without
    // ending the loop, so one route comes out although three were announced, and the result is
    // still true.
    QTest::newRow("two and four parts are skipped")
        << 3 << "1.1.1.0|255.255.255.0,192.168.101.0|255.255.255.0|10.0.1.1,1|2|3|4\r" << true
        << Items{"192.168.101.0,255.255.255.0,10.0.1.1"}
        << Items{"192.168.101.0 mask 255.255.255.0 10.0.1.1"};
    // False has two forms. Here the data was read and nothing was usable, so the old lists are
    // gone. In the two rows below, empty data or a count of 0 returns before the lists are
    // touched, and "old" remains.
    QTest::newRow("no usable item") << 1 << "a|b,c\r" << false << Items{} << Items{};
    QTest::newRow("empty data") << 1 << "" << false << Items{"old"} << Items{"old"};
    QTest::newRow("no routes expected") << 0 << "a|b|c" << false << Items{"old"} << Items{"old"};
}

void TestOrvaneInfo::lanRoutes()
{
    QFETCH(int, nums);
    QFETCH(QString, data);
    QFETCH(bool, ok);
    QFETCH(QStringList, list);
    QFETCH(QStringList, add);
    tActiveConnection c;
    // All three lists start with an old entry; otherwise a cleared list could not be told from one
    // left alone.
    c.extendedroutes_list = c.extendedroutes_list_cmdadd = c.extendedroutes_list_cmddel = Items{"old"};
    QCOMPARE(ExtractGetLANRoutesinfoOrvane(nums, data, c), ok);
    QCOMPARE(c.extendedroutes_list, list);
    QCOMPARE(c.extendedroutes_list_cmdadd, add);
    // A delete line names the gateway too: the service runs complete route lines only.
    QCOMPARE(c.extendedroutes_list_cmddel, add);
}

// The record is first filled by both parsers, so that each field checked below except those
// starting out equal has something to lose.
void TestOrvaneInfo::resetClearsEverything()
{
    tActiveConnection c;
    QVERIFY(ExtractGetinfoOrvane(QStringLiteral("a,b,c,d,e,f,1,7801,2,t,1\r"), c));
    QVERIFY(ExtractGetLANRoutesinfoOrvane(1, QStringLiteral("n|m|g"), c));
    ResetInfoOrvane(c);
    QVERIFY(c.vpn_client_ip.isEmpty() && c.vpn_device_ip.isEmpty() && c.vpn_server_ip.isEmpty());
    QVERIFY(!c.l2overl3_enabled);
    // One sum covers three numbers. Before the reset it would be 7801 + 2 + 1 = 7804.
    QCOMPARE(c.l2overl3_partnerport + c.l2overl3_filtertyp + c.extendedroutes_num, 0);
    QVERIFY(c.l2overl3_filtertxt.isEmpty() && c.main_routenet_cmd.isEmpty() &&
            c.main_routekelvorn_cmd.isEmpty());
    QVERIFY(c.extendedroutes_list.isEmpty() && c.extendedroutes_list_cmdadd.isEmpty() &&
            c.extendedroutes_list_cmddel.isEmpty());
}

// ---- The HTTP request ------------------------------------------------------------------------

void TestOrvaneInfo::requestFormAndLines()
{
    ScriptedPortal portal;
    QVERIFY(portal.listen());
    // The body mixes all three line ends and stops without one, so the last line "c" also has to
    // gain a CR LF.
    portal.text(QStringLiteral("x.php"), "1:a\r\nb\rc");
    TForm_ovpn_connector c;
    c.setOrvaneBaseUrl(portal.baseUrl());
    QString ret;
    QVERIFY(c.Send2Orvane(QStringLiteral("x.php?user=a b c&v=1"), ret));
    // Lines ended by CR LF, LF or a lone CR come back each ended by CR LF.
    QCOMPARE(ret, QStringLiteral("1:a\r\nb\r\nc\r\n"));
    // Blanks in the query go out as %20, while "?", "&" and "=" stay as they are. value(0) gives
    // an empty string if no request arrived, so the test fails cleanly instead of asserting.
    QCOMPARE(portal.requests.value(0), QStringLiteral("GET /portal/x.php?user=a%20b%20c&v=1 HTTP/1.1"));
    const QByteArray h = portal.headers.value(0);
    // The recorded block starts with the request line, so each header has a CR LF before it.
    // Searching with that prefix matches a header name only at the start of a line.
    QVERIFY2(h.contains("\r\nUser-Agent: Mozilla/4.0 (compatible; ICS)"), h.constData());
    QVERIFY2(h.contains("\r\nAccept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*"),
             h.constData());
    QVERIFY2(h.contains("\r\nAccept-Language: en, de"), h.constData());
    QVERIFY2(h.contains("\r\nConnection: Keep-Alive"), h.constData());

    // A redirect is followed; an empty text body is an empty reply, still a success.
    portal.answer(QStringLiteral("moved"), {302, "text/plain", "", "/portal/empty", false});
    portal.text(QStringLiteral("empty"), "");
    // ret still holds the text of the first request, so the empty result below shows that a
    // successful empty reply overwrites it.
    QVERIFY(c.Send2Orvane(QStringLiteral("moved"), ret));
    QCOMPARE(ret, QString());
    QCOMPARE(portal.paths().mid(1), (Items{"moved", "empty"}));
}

void TestOrvaneInfo::requestsOfTheFiveOperations()
{
    ScriptedPortal portal;
    QVERIFY(portal.listen());
    portal.text(QStringLiteral("getinfo.php?user=u&extrainfo=1"), "1:a,b,c,d,e,f\n");
    // This path is also the start of the two device_ paths below. It works because the portal
    // picks the longest matching prefix, so those requests get their own answers.
    portal.text(QStringLiteral("getinfo.php?user=u&info=device"), "-3:\n");
    portal.text(QStringLiteral("getinfo.php?user=u&info=device_lanroutes"), "1:n|m|g\n");
    portal.text(QStringLiteral("getinfo.php?user=u&info=device_usb"), "1:3240\n");
    // The rule stops at "Debian" and matches the longer request by its start. A wrong name or
    // order of parameters would miss it, get the 404 and return -255 instead of -1.
    portal.text(QStringLiteral("setinfo.php?user=u&version=3.9.5&os=Debian"), "-1:\n");
    TForm_ovpn_connector c;
    c.setOrvaneBaseUrl(portal.baseUrl());
    QString ret;
    QCOMPARE(c.GetInfoOrvane(QStringLiteral("u"), ret), 1);
    // The portal ends the line with LF, the connector turns that into CR LF, and splitting off the
    // code removes the LF. The CR is what remains, and the parsers have to cope with it.
    QCOMPARE(ret, QStringLiteral("a,b,c,d,e,f\r"));
    QCOMPARE(c.GetDeviceInfoOrvane(QStringLiteral("u"), ret), -3);
    QCOMPARE(c.GetLANRoutesInfoOrvane(QStringLiteral("u"), ret), 1);
    QCOMPARE(ret, QStringLiteral("n|m|g\r"));
    QCOMPARE(c.GetDeviceUSBInfoOrvane(QStringLiteral("u"), ret), 1);
    QCOMPARE(ret, QStringLiteral("3240\r"));
    // The arguments are user, system, version, but the request carries version before os. The
    // system name is sent in full, with its blanks encoded and its slash left alone.
    QCOMPARE(
        c.SetInfoOrvane(QStringLiteral("u"), QStringLiteral("Debian GNU/Linux 12"), QStringLiteral("3.9.5")),
        -1);
    QCOMPARE(portal.paths(),
             (Items{"getinfo.php?user=u&extrainfo=1", "getinfo.php?user=u&info=device",
                    "getinfo.php?user=u&info=device_lanroutes", "getinfo.php?user=u&info=device_usb",
                    "setinfo.php?user=u&version=3.9.5&os=Debian%20GNU/Linux%2012"}));
}

// All rows must fail in the same way for the caller; they differ in whether the exception line is
// shown. A reply of the wrong content type fails without it.
void TestOrvaneInfo::failedRequests_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<bool>("exception"); // "Orvane Command Exception" shown
    QTest::newRow("error status") << 500 << QByteArray("text/plain") << false << true;
    QTest::newRow("not found") << 404 << QByteArray("text/html") << false << true;
    QTest::newRow("not a text") << 200 << QByteArray("application/json") << false << false;
    // Nothing listens in this row, so its status and content type are never sent.
    QTest::newRow("connection refused") << 200 << QByteArray("text/plain") << true << true;
}

void TestOrvaneInfo::failedRequests()
{
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(bool, refused);
    QFETCH(bool, exception);
    ScriptedPortal portal;
    QVERIFY(portal.listen());
    // The body is a valid reply with code 1. If the connector read it despite the status or
    // content type, the last check would see 1 instead of -255.
    portal.answer(QStringLiteral("getinfo.php"), {status, contentType, "1:a,b,c,d,e,f\n", {}, false});
    TForm_ovpn_connector c;
    QStringList memo;
    connect(&c, &TForm_ovpn_connector::diagnosticLine, this, [&memo](const QString &t) { memo << t; });
    QString base = portal.baseUrl();
    if (refused) {
        // The port has to be read before close(), since serverPort() returns 0 once the server has
        // stopped listening.
        const quint16 port = portal.port();
        portal.close();
        base = QStringLiteral("http://127.0.0.1:%1/portal/").arg(port);
    }
    c.setOrvaneBaseUrl(base);
    // A failed request must empty the output, so that a caller can't take an older reply for a new
    // one.
    QString ret = QStringLiteral("stale");
    QVERIFY(!c.Send2Orvane(QStringLiteral("getinfo.php?user=u&extrainfo=1"), ret));
    QCOMPARE(ret, QString());
    QCOMPARE(memo.contains(QStringLiteral("Orvane Command Exception")), exception);
    QCOMPARE(c.GetInfoOrvane(QStringLiteral("u"), ret), -255);
}

void TestOrvaneInfo::applicationProxyIsNotUsed()
{
    // The browser sets an application-wide proxy; the tunnel requests must not go through it.
    QTcpServer proxy;
    QVERIFY(proxy.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    int proxied = 0;
    connect(&proxy, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket *s = proxy.nextPendingConnection()) {
            ++proxied;
            s->close();
        }
    });
    // The application proxy applies to the whole process, so the former one is kept and put back
    // for the tests that follow.
    const QNetworkProxy before = QNetworkProxy::applicationProxy();
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.serverPort()));
    ScriptedPortal portal;
    QVERIFY(portal.listen());
    portal.text(QStringLiteral("getinfo.php"), "1:x\n");
    TForm_ovpn_connector c;
    c.setOrvaneBaseUrl(portal.baseUrl());
    QString ret;
    // The result is held in a variable because a failing QVERIFY leaves the function immediately,
    // which would skip the line that restores the proxy.
    const bool sent = c.Send2Orvane(QStringLiteral("getinfo.php?user=u"), ret);
    QNetworkProxy::setApplicationProxy(before);
    QVERIFY(sent);
    QCOMPARE(ret, QStringLiteral("1:x\r\n"));
    QCOMPARE(portal.requests.size(), 1);
    QCOMPARE(proxied, 0);
}

// The portal accepts the connection and reads the request but never answers, so only the
// connector's own time limit can end the call.
void TestOrvaneInfo::silentPortalEndsWithinTheTimeOut()
{
    ScriptedPortal portal;
    QVERIFY(portal.listen());
    ScriptedPortal::Answer silent;
    silent.silent = true;
    portal.answer(QStringLiteral("getinfo.php"), silent);
    TForm_ovpn_connector c;
    QStringList memo;
    connect(&c, &TForm_ovpn_connector::diagnosticLine, this, [&memo](const QString &t) { memo << t; });
    c.setOrvaneBaseUrl(portal.baseUrl());
    QElapsedTimer clock;
    clock.start();
    QString ret;
    QCOMPARE(c.GetInfoOrvane(QStringLiteral("u"), ret), -255);
    const qint64 took = clock.elapsed();
    // The lower bound shows that the call really waited and did not fail at once for another
    // reason; the upper bound shows that the wait ends. The measured time is printed on failure.
    QVERIFY2(took >= 4500 && took < 7000, qPrintable(QString::number(took)));
    QVERIFY(memo.contains(QStringLiteral("Orvane Command Exception")));
}

// The guiless main creates a QCoreApplication, which gives the sockets an event loop without
// needing a display. The moc file is included below because the Q_OBJECT class is defined in this
// source file rather than in a header.
QTEST_GUILESS_MAIN(TestOrvaneInfo)
#include "tst_orvane_info.moc"
