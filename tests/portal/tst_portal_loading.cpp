// Which page the browser shows and what the client puts into it: the server list, the page
// addresses, the load event sequences with their retries and error pages, the automatic login,
// the scripts with escaped values, and the trust images.
#include "client/portal/js_string.h"
#include "client/portal/portal_pages.h"
#include "common/ini_file.h"
#include "controller_fixture.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QUrlQuery>
#include <QtTest>

namespace {
// Checks the controller's page loading against a recording browser, which fetches nothing. A
// typical test builds a fixture, sets GlobalSettings, calls Initialise and then
// SetSelectedServerIndex, which requests the first page. The test itself then plays the engine:
// finishLoad or failLoad reports how the load ended, and tick runs what the controller put off.
// What counts is the recorded loads, reloads, scripts, messages and peer calls. The functions for
// string literals and addresses are checked directly from tables.
const QString PortalStart = QStringLiteral("https://portal.test:443/portal/index.php");
// Both addresses hold only for host portal.test and port index 2. Tests that compare a recorded
// load with them therefore set GlobalSettings.port to 2 before the page is requested.
const QString PortalLogout =
    QStringLiteral("https://portal.test:443/portal/index.php?option=com_user&task=logout");

// Counts exact matches, because contains() could not tell one submit from two.
int count(const QStringList &list, const QString &item)
{
    return int(std::count(list.begin(), list.end(), item));
}
} // namespace

// Qt Test runs a slot once for each row of the slot with the same name plus _data. Tests that need
// the controller build their fixture in their own body, so each row starts with a new controller.
class TestPortalLoading : public QObject
{
    Q_OBJECT

private slots:
    void jsStringLiteral_data();
    void jsStringLiteral();
    void portalAddresses_data();
    void portalAddresses();
    void tunnelPortalAddress_data();
    void tunnelPortalAddress();

    void selectingAServerWritesSettingsAndLoadsItsStartPage();
    void serverArgumentMatchingNoEntryLoadsNothing();
    void userPickReplacesTheCommandLineServer();
    void commandLineUserKeepsWorkingCredentials();

    void loadErrors_data();
    void loadErrors();
    void fourthErrorInARowShowsMessageAndResets();
    void successfulLoadClearsTheRetryCount_data();
    void successfulLoadClearsTheRetryCount();

    void automaticLogin_data();
    void automaticLogin();
    void automaticLoginWaitsASecond();
    void loginScriptsCarryValuesAsStringLiterals();
    void loadEndTellsThePageAndLogs();
    void trustImages_data();
    void trustImages();
    void loadersDoNothingWithoutBrowser();
};

void TestPortalLoading::jsStringLiteral_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("literal");
    QTest::newRow("plain") << "user@account"
                           << R"("user@account")";
    QTest::newRow("empty") << ""
                           << R"("")";
    // The single quote is escaped although the literal itself stands in double quotes, so the text
    // cannot end a single-quoted string either.
    QTest::newRow("single quote") << "o'neil"
                                  << R"("o\'neil")";
    QTest::newRow("double quote") << "say \"hi\""
                                  << R"("say \"hi\"")";
    QTest::newRow("backslash") << "a\\b"
                               << R"("a\\b")";
    QTest::newRow("line ends") << "a\r\nb"
                               << R"("a\r\nb")";
    QTest::newRow("tab and control") << QString("a\tb") + QChar(1) << R"("a\tb\u0001")";
    // Older JavaScript engines treat U+2028 and U+2029 as line ends, which would break off a
    // string literal in the middle.
    QTest::newRow("line separator") << QString("a") + QChar(0x2028) + "b" + QChar(0x2029)
                                    << R"("a\u2028b\u2029")";
    // An HTML parser ends a script at </script even inside a string. The backslash hides that
    // sequence from it, and JavaScript still reads \/ as a plain slash.
    QTest::newRow("end of script") << "x</script><b>"
                                   << R"("x<\/script><b>")";
    // Only a slash after < is escaped; any other stays as it is, which keeps addresses readable.
    QTest::newRow("slash elsewhere") << "a/b"
                                     << R"("a/b")";
    QTest::newRow("non-ASCII stays") << QString::fromUtf8("Jürgen€") << QString::fromUtf8("\"Jürgen€\"");
    // The semicolon and the slashes need no escape: as long as the quote cannot close the string,
    // the rest is only text.
    QTest::newRow("breakout attempt") << "';alert(1);//"
                                      << R"("\';alert(1);//")";
}

void TestPortalLoading::jsStringLiteral()
{
    QFETCH(QString, text);
    QFETCH(QString, literal);
    QCOMPARE(JsStringLiteral(text), literal);
}

void TestPortalLoading::portalAddresses_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("logout");
    // The port setting is an index and not a port number: 0 means 1194, 1 means 80 and 2 means
    // 443. The scheme stays https even for port 80.
    QTest::newRow("1194") << 0 << "https://H:1194/portal/index.php"
                          << "https://H:1194/portal/index.php?option=com_user&task=logout";
    QTest::newRow("80") << 1 << "https://H:80/portal/index.php"
                        << "https://H:80/portal/index.php?option=com_user&task=logout";
    QTest::newRow("443") << 2 << "https://H:443/portal/index.php"
                         << "https://H:443/portal/index.php?option=com_user&task=logout";
}

void TestPortalLoading::portalAddresses()
{
    QFETCH(int, port);
    QFETCH(QString, start);
    QFETCH(QString, logout);
    tGlobal g;
    g.vpnServerDNSIP = QStringLiteral("H");
    g.port = port;
    g.portalurl = QStringLiteral("/portal");
    QCOMPARE(PortalStartPageAddress(g), start);
    QCOMPARE(PortalLogoutPageAddress(g), logout);
    // The two addresses differ only in the last letter. A search for "view=device" would accept
    // both, so this pair makes sure the single device page is not taken for the list.
    QVERIFY(IsTunnelDeviceListAddress(
        QStringLiteral("http://10.0.1.1/portal/index.php?option=com_kelvorn&view=devices")));
    QVERIFY(!IsTunnelDeviceListAddress(
        QStringLiteral("http://10.0.1.1/portal/index.php?option=com_kelvorn&view=device")));
}

void TestPortalLoading::tunnelPortalAddress_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("address");
    const QString base = QStringLiteral("http://10.0.1.1/portal/index.php?option=com_kelvorn&view=autologin");
    QTest::newRow("plain") << "tech@lab"
                           << "secret" << base + "&user=tech%40lab&password=secret";
    // Left raw, the & would start a new parameter and the # would cut off the rest of the query as
    // a fragment. The space is expected as %20 and not as a plus sign, which QUrlQuery would not
    // turn back into a space.
    QTest::newRow("separators stay in the value")
        << "a&b=c"
        << "p#1&x=2 3" << base + "&user=a%26b%3Dc&password=p%231%26x%3D2%203";
    // The ü is encoded as its two UTF-8 bytes, C3 and BC. An empty password still gets its
    // parameter, with nothing after the equals sign.
    QTest::newRow("non-ASCII") << QString::fromUtf8("Jürgen") << "" << base + "&user=J%C3%BCrgen&password=";
}

void TestPortalLoading::tunnelPortalAddress()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, address);
    QCOMPARE(TunnelPortalAddress(QStringLiteral("/portal"), user, password), address);
    // Reads the values back as a receiver would. This guards the table itself: an expected address
    // that splits or changes a value fails here.
    const QUrlQuery query(QUrl(address).query());
    QCOMPARE(query.queryItemValue("user", QUrl::FullyDecoded), user);
    QCOMPARE(query.queryItemValue("password", QUrl::FullyDecoded), password);

    // SetSelectedServerIndex is left out on purpose, so the list of loads holds nothing but the
    // address from Login2PortalLocal.
    ControllerFixture f({MakeServer("s", "portal.test", "2")});
    f.form->Initialise({});
    // Login2PortalLocal takes the working credentials, not the ones saved with the server entry.
    f.form->working_username = user;
    f.form->working_password = password;
    f.form->Login2PortalLocal();
    // toString() gives the readable form of an address, in which %C3%BC turns back into ü. The
    // expected address goes through the same conversion, or the comparison would fail on spelling
    // alone.
    QCOMPARE(f.browser.loads, QStringList{QUrl(address).toString()});
    QVERIFY(f.form->BrowserLoadStart);
    // This load is under way like any other, but it is not marked as the start page, the mark that
    // the load of the login form carries.
    QVERIFY(!f.form->LoadStartPage);
}

void TestPortalLoading::selectingAServerWritesSettingsAndLoadsItsStartPage()
{
    // One entry of each generation, since they differ in their start page: "1" opens a file that
    // comes with the client, "2" opens the portal itself.
    ControllerFixture f({MakeServer("one", "one.test", "1", "u1@a", "p1"),
                         MakeServer("two", "portal.test", "2", "u2@a", "p2")});
    GlobalSettings.port = 2;
    GlobalSettings.lastSelectedServer = QStringLiteral("one");
    f.form->Initialise({});
    QCOMPARE(f.form->serverListNames(), QStringList({"one", "two"}));

    // The index comes from lastSelectedServer, here "one", the first entry.
    f.form->SetSelectedServerIndex();
    QCOMPARE(f.browser.loads.size(), 1);
    // Only the two ends of the address are compared, because the directory between them depends on
    // the machine.
    QVERIFY(f.browser.loads.last().endsWith(QStringLiteral("/localsites/index.html")));
    QVERIFY(f.browser.loads.last().startsWith(QStringLiteral("file://")));

    // The spy starts after the first selection, so the single signal counted below belongs to the
    // change of server.
    QSignalSpy images(f.form.get(), &TForm_Main::secureImages);
    f.form->Cbx_ServerlistChange(1);
    QCOMPARE(f.browser.loads.last(), PortalStart);
    QCOMPARE(images.size(), 1);
    // Both trust images go off as soon as another server is picked; the result for the old page
    // must not stand beside the new one while it loads.
    QCOMPARE(images.at(0), QVariantList({false, false}));
    QVERIFY(f.form->BrowserLoadStart);
    QVERIFY(f.form->LoadStartPage);
    QCOMPARE(GlobalSettings.vpnServerDNSIP, QStringLiteral("portal.test"));
    QCOMPARE(f.form->working_username, QStringLiteral("u2@a"));
    QCOMPARE(f.form->working_password, QStringLiteral("p2"));
    // The proxy is set once for each selection, also when an entry names none, so settings of the
    // previous server do not carry over.
    QCOMPARE(f.browser.proxies.size(), 2);

    // Reads the file back from disk: the choice is saved at the moment of the selection, not when
    // the program ends.
    IniFile written(f.settingsFile());
    QCOMPARE(written.readString("GENERAL", "lastSelectedServer", QString()), QStringLiteral("two"));
    QCOMPARE(written.readString("GENERAL", "login_username", QString()), QStringLiteral("u2@a"));
    QCOMPARE(written.readString("GENERAL", "vpnServerDNSIP", QString()), QStringLiteral("portal.test"));
}

void TestPortalLoading::serverArgumentMatchingNoEntryLoadsNothing()
{
    ControllerFixture f({MakeServer("one", "one.test", "2")});
    GlobalSettings.lastSelectedServer = QStringLiteral("one");
    // The saved server "one" would match, but a server argument takes its place completely. A name
    // without an entry gives index -1 and no fallback to the saved one.
    f.form->Initialise({QStringLiteral("l:nothere")});
    QCOMPARE(f.form->PRGCMD_starttype, Tpst_server);
    QCOMPARE(f.form->GetSelectedServerIndex(), -1);
    f.form->SetSelectedServerIndex();
    QVERIFY(f.browser.loads.isEmpty());
    // A selection that finds no entry must not write the settings either, or the saved choice
    // would be lost.
    QVERIFY(!QFile::exists(f.settingsFile()));
}

void TestPortalLoading::userPickReplacesTheCommandLineServer()
{
    ControllerFixture f({MakeServer("one", "one.test", "2"), MakeServer("two", "portal.test", "2")});
    GlobalSettings.port = 2;
    // The prefix is a capital L here and a small one in the test before; both are accepted.
    f.form->Initialise({QStringLiteral("L:one")});
    f.form->SetSelectedServerIndex();
    QCOMPARE(GlobalSettings.vpnServerDNSIP, QStringLiteral("one.test"));
    // From here on the user's pick has to win. If the command line still decided, the index would
    // stay at 0 and one.test would load again.
    f.form->Cbx_ServerlistChange(1);
    QCOMPARE(f.form->GetSelectedServerIndex(), 1);
    QCOMPARE(GlobalSettings.vpnServerDNSIP, QStringLiteral("portal.test"));
    QCOMPARE(f.browser.loads.last(), PortalStart);
}

void TestPortalLoading::commandLineUserKeepsWorkingCredentials()
{
    ControllerFixture f({MakeServer("two", "portal.test", "2", "saved@a", "savedpw")});
    GlobalSettings.lastSelectedServer = QStringLiteral("two");
    f.form->Initialise({QStringLiteral("u:Cmd@Line"), QStringLiteral("p:CmdPw")});
    f.form->SetSelectedServerIndex();
    QCOMPARE(f.form->working_username, QStringLiteral("Cmd@Line"));
    QCOMPARE(f.form->working_password, QStringLiteral("CmdPw"));
    // The credentials from the command line live only in the working copy. The settings keep those
    // of the server entry.
    QCOMPARE(GlobalSettings.login_username, QStringLiteral("saved@a"));
    // The form is filled when the load ends, and from the working copy, so the page gets Cmd@Line
    // and not saved@a.
    f.browser.finishLoad(f.browser.loads.last());
    QVERIFY(f.browser.scripts.contains(QStringLiteral("document.login.username.value = \"Cmd@Line\";")));
    QVERIFY(f.browser.scripts.contains(QStringLiteral("document.login.passwd.value = \"CmdPw\";")));
}

void TestPortalLoading::loadErrors_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("reloads");      // reload() calls on the next tick
    QTest::addColumn<QString>("nextLoad"); // the page loaded on the next tick, empty for none
    QTest::newRow("failed -2 reloads") << "2" << -2 << 1 << "";
    QTest::newRow("timed out -7 reloads") << "2" << -7 << 1 << "";
    // An aborted load is no reason to act, yet it counts as an error: the test expects a retry
    // count of 1 for this row too.
    QTest::newRow("aborted -3 does nothing") << "2" << -3 << 0 << "";
    QTest::newRow("network changed -21 logs out") << "2" << -21 << 0 << PortalLogout;
    QTest::newRow("refused -102 error page") << "2" << -102 << 0 << "error_v2.html";
    QTest::newRow("name not resolved -105 error page") << "2" << -105 << 0 << "error_v2.html";
    // The two generation "1" rows use codes that lead to another page for generation "2", which
    // shows that the version decides and not the code.
    QTest::newRow("version 1 has no error page") << "1" << -105 << 0 << "";
    QTest::newRow("version 1 has no logout page") << "1" << -21 << 0 << "";
}

void TestPortalLoading::loadErrors()
{
    QFETCH(QString, version);
    QFETCH(int, code);
    QFETCH(int, reloads);
    QFETCH(QString, nextLoad);
    ControllerFixture f({MakeServer("s", "portal.test", version)});
    GlobalSettings.port = 2;
    GlobalSettings.lastSelectedServer = QStringLiteral("s");
    f.form->Initialise({});
    f.form->SetSelectedServerIndex();
    // Set by hand, as no login takes place here; otherwise the check that an error clears it would
    // prove nothing.
    f.form->LoggedIn = true;
    const int loadsBefore = int(f.browser.loads.size());

    // The address is taken from the recorder because the start page depends on the version in the
    // row.
    f.browser.failLoad(f.browser.loads.last(), code);
    QCOMPARE(f.form->ReloadRetryCnt, 1);
    QVERIFY(!f.form->LoggedIn);
    QVERIFY(f.messages.messages.isEmpty());
    // The error itself only notes what to do. The reload or the other page comes with the tick, so
    // nothing may be expected before it.
    f.tick();
    QCOMPARE(f.browser.reloads, reloads);
    if (nextLoad.isEmpty()) {
        QCOMPARE(f.browser.loads.size(), loadsBefore);
    } else {
        QCOMPARE(f.browser.loads.size(), loadsBefore + 1);
        // Comparing the end fits both kinds of row: a bare file name, whose directory varies, and
        // the complete logout address.
        QVERIFY2(f.browser.loads.last().endsWith(nextLoad), qPrintable(f.browser.loads.last()));
    }
    // Nothing is left over for the tick after.
    f.tick();
    QCOMPARE(f.browser.reloads, reloads);
    QCOMPARE(f.browser.loads.size(), loadsBefore + (nextLoad.isEmpty() ? 0 : 1));
}

void TestPortalLoading::fourthErrorInARowShowsMessageAndResets()
{
    ControllerFixture f({MakeServer("s", "portal.test", "2")});
    GlobalSettings.lastSelectedServer = QStringLiteral("s");
    f.form->Initialise({});
    f.form->SetSelectedServerIndex();
    // Each of the first three errors leads to one reload, so the retry count and the number of
    // reloads rise together from 1 to 3, without a message.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        f.browser.failLoad(PortalStart, -2);
        QCOMPARE(f.form->ReloadRetryCnt, attempt);
        f.tick();
        QCOMPARE(f.browser.reloads, attempt);
    }
    QVERIFY(f.messages.messages.isEmpty());
    QVERIFY(!f.peers.calls.contains(QStringLiteral("DisconnectServiceInterface")));

    // The fourth error acts at once, without a tick: it shows the message, gives up the service
    // interface and sets the count back to 0, so a later error starts a new series.
    f.browser.failLoad(PortalStart, -2);
    QCOMPARE(f.messages.messages.size(), 1);
    QCOMPARE(f.messages.messages[0].type, 0);
    // The message names the host, portal.test, and not the entry's name in the list, "s".
    QCOMPARE(f.messages.messages[0].text,
             QStringLiteral("An error ocurred while loading data from portal.test.\r\nPlease check your "
                            "network connection."));
    QCOMPARE(f.form->ReloadRetryCnt, 0);
    QVERIFY(f.peers.calls.contains(QStringLiteral("DisconnectServiceInterface")));
    QVERIFY(f.form->TimerStatus.isActive());
    // Stopped by hand so that no timeout is left waiting when the fixture goes.
    f.form->TimerStatus.stop();
}

void TestPortalLoading::successfulLoadClearsTheRetryCount_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("countAfter");
    QTest::newRow("200") << 200 << 0;
    // Status 0 is treated as success, so the count falls from 2 to 0 just as with 200.
    QTest::newRow("0 counts as 200") << 0 << 0;
    // The engine did finish this load, but the portal did not deliver the page, so the two earlier
    // errors still count.
    QTest::newRow("404 keeps it") << 404 << 2;
}

void TestPortalLoading::successfulLoadClearsTheRetryCount()
{
    QFETCH(int, status);
    QFETCH(int, countAfter);
    ControllerFixture f({MakeServer("s", "portal.test", "2")});
    GlobalSettings.lastSelectedServer = QStringLiteral("s");
    f.form->Initialise({});
    f.form->SetSelectedServerIndex();
    // No tick runs between the two errors, so the count reaches 2 while the reload is still
    // waiting to be done.
    f.browser.failLoad(PortalStart, -2);
    f.browser.failLoad(PortalStart, -2);
    f.browser.finishLoad(PortalStart, status);
    QCOMPARE(f.form->ReloadRetryCnt, countAfter);
    // A good load also withdraws the waiting reload; otherwise the next tick would load the page
    // again that has just arrived. After 404 the reload stays due.
    QCOMPARE(f.form->ReloadFlag, countAfter != 0);
    QCOMPARE(f.form->BrowserLoadStart, false); // the loading-stopped event clears it in any case
}

void TestPortalLoading::automaticLogin_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("settingOn");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("submits");
    QTest::addColumn<bool>("connectRequest");
    QTest::newRow("v2 setting submits once") << "2" << true << QStringList() << "pw" << 1 << false;
    // The argument alone is enough, with the setting off. It is given as a capital letter.
    QTest::newRow("v2 c argument submits once") << "2" << false << QStringList{"C"} << "pw" << 1 << false;
    QTest::newRow("v2 without request") << "2" << false << QStringList() << "pw" << 0 << false;
    // Without a password there is nothing to log in with, so the request is dropped even though
    // the setting is on.
    QTest::newRow("v2 without password") << "2" << true << QStringList() << "" << 0 << false;
    // Generation "1" never submits the form by itself. The request is passed on through
    // Connect2VPN instead.
    QTest::newRow("v1 sets the connect request") << "1" << true << QStringList() << "pw" << 0 << true;
    QTest::newRow("v1 without password") << "1" << true << QStringList() << "" << 0 << false;
}

void TestPortalLoading::automaticLogin()
{
    QFETCH(QString, version);
    QFETCH(bool, settingOn);
    QFETCH(QStringList, arguments);
    QFETCH(QString, password);
    QFETCH(int, submits);
    QFETCH(bool, connectRequest);
    ControllerFixture f({MakeServer("s", "portal.test", version, "user@acc", password)});
    GlobalSettings.port = 2;
    GlobalSettings.lastSelectedServer = QStringLiteral("s");
    GlobalSettings.connect_after_programstart = settingOn;
    // Shortens the wait before the submit, so the rows run quickly but still pass through the
    // timer.
    f.form->setAutoSubmitDelayMs(50);
    f.form->Initialise(arguments);
    f.form->SetSelectedServerIndex();
    // Taken from the recorder, since generation "1" rows load the local page and not PortalStart.
    const QString start = f.browser.loads.last();
    f.browser.finishLoad(start);
    // The form is filled in every row, also where no login was asked for; only the submit depends
    // on the request.
    QVERIFY(f.browser.scripts.contains(QStringLiteral("document.login.username.value = \"user@acc\";")));
    QVERIFY(!f.form->LoadStartPage);
    const QString submit = QStringLiteral("document.login.submit();");
    // The submit follows the filled form after the delay, not at once; without one nothing is
    // scheduled.
    QCOMPARE(count(f.browser.scripts, submit), 0);
    QCOMPARE(f.form->autoSubmitPending(), submits > 0);
    // Returns at once in rows that scheduled nothing. In the others it runs the event loop until
    // the timer has fired.
    QTRY_VERIFY_WITH_TIMEOUT(!f.form->autoSubmitPending(), 5000);
    QCOMPARE(count(f.browser.scripts, submit), submits);
    QCOMPARE(f.form->Connect2VPN, connectRequest);
    // The flag goes up only when an automatic start really took place, by submit or by connect
    // request, and not in rows where the password is missing.
    QCOMPARE(f.form->FlagAutoStart, submits > 0 || connectRequest);

    // A later load of the start page neither submits nor connects again.
    f.form->Connect2VPN = false;
    // Connect2VPN was cleared just before, so a second request would show. In the first row the
    // submit count has to stay at 1 after this load; without that limit, a portal that answers the
    // login with its start page would be sent the form again and again.
    f.form->LoadPortal();
    f.browser.finishLoad(start);
    QVERIFY(!f.form->autoSubmitPending());
    QCOMPARE(count(f.browser.scripts, submit), submits);
    QVERIFY(!f.form->Connect2VPN);
}

// In contrast to automaticLogin, setAutoSubmitDelayMs is not called, so the delay measured is the
// one the controller starts with.
void TestPortalLoading::automaticLoginWaitsASecond()
{
    // The program's own delay: the portal's page settles before its form is sent.
    ControllerFixture f({MakeServer("s", "portal.test", "2", "user@acc", "pw")});
    GlobalSettings.lastSelectedServer = QStringLiteral("s");
    GlobalSettings.connect_after_programstart = true;
    f.form->Initialise({});
    f.form->SetSelectedServerIndex();
    QElapsedTimer clock;
    // Started before finishLoad, which schedules the submit, so the measured time covers the whole
    // delay. Five percent off 1000 ms leaves 950, and the limit of 940 adds a little room.
    clock.start();
    f.browser.finishLoad(f.browser.loads.last());
    const QString submit = QStringLiteral("document.login.submit();");
    QTRY_COMPARE_WITH_TIMEOUT(count(f.browser.scripts, submit), 1, 5000);
    // A lower bound only: a loaded machine can make it later, never earlier (a coarse timer may
    // fire up to 5 % early).
    QVERIFY2(clock.elapsed() >= 940, qPrintable(QString::number(clock.elapsed())));
}

void TestPortalLoading::loginScriptsCarryValuesAsStringLiterals()
{
    const QString user = QStringLiteral("o'ne\"il@acc");
    // Holds a quote, a backslash, a line end and a script end tag, each of which would break a
    // script if put in raw.
    const QString password = QStringLiteral("p'w\\\n</script>");
    ControllerFixture f({MakeServer("s", "portal.test", "2", user, password)});
    GlobalSettings.lastSelectedServer = QStringLiteral("s");
    f.form->Initialise({});
    f.form->SetSelectedServerIndex();
    f.browser.finishLoad(f.browser.loads.last());
    // The user name is compared with the helper's own result, which proves that the helper is
    // used. The password below is written out by hand, which proves that the result is right.
    QVERIFY(f.browser.scripts.contains(QStringLiteral("document.login.username.value = ") +
                                       JsStringLiteral(user) + ";"));
    // Traced through: ' becomes \', the backslash is doubled, the line end becomes \n and </
    // becomes <\/. The C++ source doubles each of these backslashes once more.
    QVERIFY(f.browser.scripts.contains(
        QStringLiteral("document.login.passwd.value = \"p\\'w\\\\\\n<\\/script>\";")));
}

void TestPortalLoading::loadEndTellsThePageAndLogs()
{
    ControllerFixture f({MakeServer("s", "portal.test", "2")}, true);
    GlobalSettings.port = 2;
    GlobalSettings.lastSelectedServer = QStringLiteral("s");
    f.form->Initialise({});
    f.form->SetSelectedServerIndex();
    f.form->VPN_Connect_State = 3;
    // These two flags are requests left for the end of the next load. Each is expected to start
    // its timer and to be cleared, so that a further load does not start it again.
    f.form->PollOrvaneInfo = true;
    f.form->DisConnect2VPN_V2 = true;
    f.browser.finishLoad(PortalStart);
    QVERIFY(f.browser.scripts.contains(QStringLiteral("SetEnvironment(\"version\",\"3.9.5\");")));
    QVERIFY(f.browser.scripts.contains(QStringLiteral("SetEnvironment(\"name\",\"velmora\");")));
    // The state is an int in the controller but reaches the page as a quoted string, like the
    // other values.
    QVERIFY(f.browser.scripts.contains(QStringLiteral("SetEnvironment(\"vpn_state\",\"3\");")));
    QVERIFY(f.peers.calls.contains(QStringLiteral("SetUSB_State2Web")));
    QVERIFY(f.form->TimerGetSetOrvaneInfo.isActive());
    QVERIFY(f.form->TimerDisConnect2VPN_V2.isActive());
    QVERIFY(!f.form->PollOrvaneInfo);
    QVERIFY(!f.form->DisConnect2VPN_V2);
    // Both timers are only checked for having started; stopping them keeps their work out of the
    // rest of the test.
    f.form->TimerGetSetOrvaneInfo.stop();
    f.form->TimerDisConnect2VPN_V2.stop();

    // A failure after the good load adds the error line, so one log holds the whole sequence for
    // the checks that follow.
    f.browser.failLoad(PortalStart, -105, QStringLiteral("net::ERR_NAME_NOT_RESOLVED"));
    const QString log = f.log();
    QVERIFY2(log.contains(QStringLiteral(": BROWSER: [LoadStartPage], host = ") + PortalStart),
             qPrintable(log));
    QVERIFY(log.contains(QStringLiteral(": BROWSER: [LoadStart], URL = ") + PortalStart));
    QVERIFY(log.contains(QStringLiteral(": BROWSER: [LoadingStateChange], URL = ") + PortalStart +
                         ", isLoadiing=1"));
    QVERIFY(log.contains(QStringLiteral(": BROWSER: [LoadEnd], Status = 200, URL = ") + PortalStart));
    QVERIFY(log.contains(
        QStringLiteral(": BROWSER: [LoadError], Error = net::ERR_NAME_NOT_RESOLVED, #-105, URL = ") +
        PortalStart));
}

void TestPortalLoading::trustImages_data()
{
    QTest::addColumn<bool>("unsecure");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QVariantList>("images"); // the last secureImages signal, empty for none after the load
    // The first value stands for a trusted page, the second for one shown although its entry is
    // marked unsecure. They are never both on in these rows.
    QTest::newRow("trusted portal page") << false << PortalStart << QVariantList{true, false};
    QTest::newRow("pinned despite error") << true << PortalStart << QVariantList{false, true};
    // A local page says nothing about the portal's certificate, so no signal is sent and the
    // images stay as the selection left them.
    QTest::newRow("local page") << false << "file:///opt/v/localsites/error_v2.html" << QVariantList();
    QTest::newRow("engine error page") << false << "data:text/html,chromewebdata" << QVariantList();
}

void TestPortalLoading::trustImages()
{
    QFETCH(bool, unsecure);
    QFETCH(QString, url);
    QFETCH(QVariantList, images);
    tServer s = MakeServer("s", "portal.test", "2");
    s.unsecure = unsecure;
    ControllerFixture f({s});
    GlobalSettings.lastSelectedServer = QStringLiteral("s");
    f.form->Initialise({});
    f.form->SetSelectedServerIndex();
    // Created after the selection, which sends a signal of its own with both images off and would
    // spoil the count.
    QSignalSpy spy(f.form.get(), &TForm_Main::secureImages);
    f.browser.finishLoad(url);
    if (images.isEmpty()) {
        QCOMPARE(spy.size(), 0);
    } else {
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0), images);
    }
}

void TestPortalLoading::loadersDoNothingWithoutBrowser()
{
    ControllerFixture f({MakeServer("s", "portal.test", "2")});
    // Set before Initialise, so the controller finds no browser from the start, as when a server
    // is picked before the engine is ready.
    f.browser.created = false;
    GlobalSettings.lastSelectedServer = QStringLiteral("s");
    f.form->Initialise({});
    f.form->SetSelectedServerIndex();
    // Each of these has to return before it changes any state.
    f.form->LoadPortalReload();
    f.form->LoadV2Errorpage();
    f.form->Login2PortalLocal();
    f.form->SetUserPasswdField();
    QVERIFY(f.browser.loads.isEmpty());
    QVERIFY(f.browser.scripts.isEmpty());
    // If the flag were set here, the controller would wait for the end of a load that never began.
    QVERIFY(!f.form->BrowserLoadStart);
}

// A core application without a GUI is enough, because the browser is a recorder and no window is
// opened.
QTEST_GUILESS_MAIN(TestPortalLoading)
#include "tst_portal_loading.moc"
