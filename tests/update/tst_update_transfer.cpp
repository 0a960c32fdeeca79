// The installer download's own HTTP client against loopback servers that answer byte for byte:
// the response parser's table, bodies by length, chunks and connection end, malformed answers,
// redirects, an HTTP proxy (CONNECT for https, the whole address for http), the TLS checks, the
// stall bound, and the update settings' own authority.
#include "../portal/https_portal.h"
#include "client/core/parameters.h"
#include "client/core/settings_types.h"
#include "client/update/software_update.h"
#include "raw_http.h"
#include "recording_user.h"

#include <QCryptographicHash>
#include <sys/stat.h>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Bytes that depend only on their position, so the table functions and the test bodies can each
// build the same data. The first term repeats every 256 bytes and the second shifts it by one
// every 1013, so a lost or swapped block shows in a comparison. Byte 1 is 37; byte 7 is 259 & 255
// = 3.
QByteArray payload(int size)
{
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 37 + i / 1013) & 0xff);
    return b;
}
// 64 lower-case hex digits, the form used both for the download's expected checksum and in the
// service's JSON reply.
QString sha256(const QByteArray &b)
{
    return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex());
}
// The length is taken from the body and so is right; rows that need a cut body shorten the
// finished answer with left().
QByteArray withLength(const QByteArray &body, const QByteArray &status = "200 OK")
{
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" +
           body;
}
// The body in chunks of the given sizes (cycled), hex sizes, one with an extension, and a trailer.
QByteArray chunked(const QByteArray &body, QList<int> sizes)
{
    QByteArray out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    qsizetype at = 0;
    // mid() shortens the last piece to what is left, and the sizes start over when used up. Five
    // bytes with sizes {2} give chunks of 2, 2 and 1, then the closing 0. The sizes must be above
    // zero, as a chunk of size 0 would end the body early.
    for (int i = 0; at < body.size(); ++i) {
        const QByteArray piece = body.mid(at, sizes[i % sizes.size()]);
        // The size line counts only the piece, not the line end after it. A second chunk of 70000
        // bytes gets the line "11170;name=value".
        out += QByteArray::number(piece.size(), 16).toUpper() + (i == 1 ? ";name=value" : "") + "\r\n" +
               piece + "\r\n";
        at += piece.size();
    }
    return out + "0\r\nX-Trailer: yes\r\n\r\n";
}
// The starting values describe a run that did not start or did not end in time: -1 matches neither
// 1 nor 2, the results the tests expect.
struct Outcome {
    int result = -1;
    QString line;
    bool fileThere = false;
    QByteArray file;
};
// One download to its end; the window's OK clicked after it.
Outcome run(TFrm_Download &d, const QString &url, const QString &file, const QByteArray &expected)
{
    // Set before the start, because the finished file is judged against it. Passing other bytes
    // than the server sends would make a complete download fail.
    d.setExpectedChecksum(sha256(expected));
    Outcome o;
    if (!d.Download(url, "", "", file, false))
        return o;
    // Events are handled while waiting, so the download's signals and timers go on. After 15 s the
    // outcome is returned with its starting values.
    if (!QTest::qWaitFor([&] { return !d.running(); }, 15000))
        return o;
    // The line is read before the click and the result and file after it, so the outcome holds
    // what a caller finds once the window has been dismissed.
    o.line = d.speedLine();
    d.ButtonClick();
    o.result = d.GetDownloadResult();
    QFile f(file);
    o.fileThere = f.exists();
    if (f.open(QIODevice::ReadOnly))
        o.file = f.readAll();
    return o;
}
} // namespace

// The certificates are made once for all tests, while the folder and the plain HTTP server are new
// for each row, so recorded requests can be counted from zero. Most tests set the server's
// answers, call run() and then compare three things: the outcome, the file on disk and the
// requests the server recorded. Tests that need TLS, a second server or a proxy make their own and
// let it go at the end of the row.
class TestUpdateTransfer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void responseParser_data();
    void responseParser();
    void bodies_data();
    void bodies();
    void redirects_data();
    void redirects();
    void headSharesTheConnection_data();
    void headSharesTheConnection();
    void proxyTunnelsHttps();
    void proxyGetsTheWholeAddressForHttp();
    void tlsChecks_data();
    void tlsChecks();
    void stallEndsTheTransfer();
    void settingsAuthorityTrustsTheService_data();
    void settingsAuthorityTrustsTheService();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QTemporaryDir m_pki;
    // The servers' side of TLS; m_ca is the matching authority that a test hands to the client, or
    // leaves out on purpose.
    QSslConfiguration m_tls;
    QList<QSslCertificate> m_ca;
    std::unique_ptr<RawHttp> m_http;
};

void TestUpdateTransfer::initTestCase()
{
    QByteArray spki;
    QVERIFY(MakePortalCertificates(m_pki.path(), m_tls, spki));
    m_ca = QSslCertificate::fromPath(m_pki.filePath("ca.crt"));
    // fromPath gives an empty list for a missing or unreadable file. Caught here, it cannot pass
    // for a refused certificate in the TLS tests.
    QCOMPARE(m_ca.size(), 1);
}

// Runs before each data row too, not just once per test function.
void TestUpdateTransfer::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    // Moves the cache folder into the row's own directory, so nothing is written to the user's
    // cache. The settings test looks for its installer below this path.
    qputenv("XDG_CACHE_HOME", m_dir->filePath("cache").toLocal8Bit());
    m_http = std::make_unique<RawHttp>();
    QVERIFY(m_http->listen());
}

void TestUpdateTransfer::responseParser_data()
{
    // Each row: the lines of a head (status line first) and whether it parses; then the framing.
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<bool>("ok");
    // Stays 0 when the status line itself is refused. When a later header is refused, the status
    // already read remains, hence 200 in those rows.
    QTest::addColumn<int>("status");
    // -1 means that the head gave no usable length.
    QTest::addColumn<qint64>("length");
    QTest::addColumn<bool>("chunked");
    QTest::newRow("200 with a length")
        << QByteArrayList{"HTTP/1.1 200 OK", "Content-Length: 42"} << true << 200 << qint64(42) << false;
    QTest::newRow("no reason, HTTP/1.0")
        << QByteArrayList{"HTTP/1.0 204"} << true << 204 << qint64(-1) << false;
    QTest::newRow("chunked, any case") << QByteArrayList{"HTTP/1.1 200 OK", "transfer-ENCODING:  Chunked "}
                                       << true << 200 << qint64(-1) << true;
    // Repeated lengths are accepted as long as they all agree, whether in one header as a list or
    // in several headers.
    QTest::newRow("equal lengths twice")
        << QByteArrayList{"HTTP/1.1 200 OK", "Content-Length: 7, 7", "Content-Length: 7"} << true << 200
        << qint64(7) << false;
    QTest::newRow("status not a number")
        << QByteArrayList{"HTTP/1.1 2OO OK"} << false << 0 << qint64(-1) << false;
    QTest::newRow("status out of range")
        << QByteArrayList{"HTTP/1.1 999 X"} << false << 0 << qint64(-1) << false;
    QTest::newRow("HTTP/2 line") << QByteArrayList{"HTTP/2 200"} << false << 0 << qint64(-1) << false;
    QTest::newRow("not HTTP") << QByteArrayList{"SSH-2.0-x"} << false << 0 << qint64(-1) << false;
    QTest::newRow("no space after the status")
        << QByteArrayList{"HTTP/1.1 200OK"} << false << 0 << qint64(-1) << false;
    QTest::newRow("header without colon")
        << QByteArrayList{"HTTP/1.1 200 OK", "Content-Length 5"} << false << 200 << qint64(-1) << false;
    QTest::newRow("space before the colon")
        << QByteArrayList{"HTTP/1.1 200 OK", "Content-Length : 5"} << false << 200 << qint64(-1) << false;
    QTest::newRow("folded line") << QByteArrayList{"HTTP/1.1 200 OK", "X-A: 1", " continued"} << false << 200
                                 << qint64(-1) << false;
    QTest::newRow("length not a number")
        << QByteArrayList{"HTTP/1.1 200 OK", "Content-Length: -5"} << false << 200 << qint64(-1) << false;
    // The first length stays in the head after the second is refused, so a caller must go by the
    // return value and not by the fields.
    QTest::newRow("lengths differ") << QByteArrayList{"HTTP/1.1 200 OK", "Content-Length: 5",
                                                      "Content-Length: 6"}
                                    << false << 200 << qint64(5) << false;
    // Only plain chunked is accepted. Any other coding in the list refuses the head, and the
    // chunked flag stays off.
    QTest::newRow("compressed transfer")
        << QByteArrayList{"HTTP/1.1 200 OK", "Transfer-Encoding: gzip, chunked"} << false << 200 << qint64(-1)
        << false;
    QTest::newRow("control character") << QByteArrayList{"HTTP/1.1 200 OK", QByteArray("X-A: a\x01b")}
                                       << false << 200 << qint64(-1) << false;
}

void TestUpdateTransfer::responseParser()
{
    QFETCH(QByteArrayList, lines);
    QFETCH(bool, ok);
    QFETCH(int, status);
    QFETCH(qint64, length);
    QFETCH(bool, chunked);
    HttpResponseHead head;
    QString why;
    // One head collects all lines. After the first refusal the && skips the remaining lines, so
    // the reason and the fields are those of the line that failed.
    bool parsed = ParseHttpStatusLine(lines.first(), head, &why);
    for (const QByteArray &line : lines.mid(1))
        parsed = parsed && ParseHttpHeaderLine(line, head, &why);
    QCOMPARE(parsed, ok);
    // A reason must be given for each refusal and none for a head that parses.
    QCOMPARE(why.isEmpty(), ok);
    QCOMPARE(head.status, status);
    QCOMPARE(head.contentLength, length);
    QCOMPARE(head.chunked, chunked);

    // From here on nothing depends on the row. Hex digits of either case are read: 1a2B is 6699.
    QCOMPARE(ParseHttpChunkSize("1a2B"), qint64(0x1a2b));
    QCOMPARE(ParseHttpChunkSize("0;ext=1"), qint64(0));
    QCOMPARE(ParseHttpChunkSize(""), qint64(-1));
    QCOMPARE(ParseHttpChunkSize("-1"), qint64(-1));
    QCOMPARE(ParseHttpChunkSize("12 34"), qint64(-1));
    // 17 hex digits do not fit into 64 bits; the size must be refused and not wrap round to a
    // small number.
    QCOMPARE(ParseHttpChunkSize("1234567890abcdef0"), qint64(-1));
    QByteArray line = "abc\r\n";
    QVERIFY(StripHttpLineEnd(line));
    QCOMPARE(line, QByteArray("abc"));
    // A line without its end is reported as such, which lets a reader tell a complete line from
    // one still arriving.
    line = "abc";
    QVERIFY(!StripHttpLineEnd(line));
}

void TestUpdateTransfer::bodies_data()
{
    const QByteArray body = payload(2600000); // crosses the file blocks twice
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("line");
    QTest::newRow("length") << withLength(body) << 1 << DownloadFinishedText;
    // One round of the sizes is 1422673 bytes, so the list is nearly used twice, and the tenth
    // chunk shrinks from 1 MiB to the 803230 bytes left.
    QTest::newRow("chunked") << chunked(body, {1, 70000, 300000, 4096, 1 << 20}) << 1 << DownloadFinishedText;
    // Neither a length nor chunks: the end of the connection is the only sign that the body is
    // complete, and the checksum has to tell whether it was.
    QTest::newRow("until the connection ends")
        << "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body << 1 << DownloadFinishedText;
    QTest::newRow("interim 100 first")
        << "HTTP/1.1 100 Continue\r\n\r\n" + withLength(body) << 1 << DownloadFinishedText;
    QTest::newRow("lone LF line ends")
        << "HTTP/1.1 200 OK\nContent-Length: " + QByteArray::number(body.size()) + "\n\n" + body << 1
        << DownloadFinishedText;
    QTest::newRow("malformed status line") << QByteArray("HTTP/1.1 2OO OK\r\nContent-Length: 3\r\n\r\nabc")
                                           << 2 << "Download failed: malformed status line";
    QTest::newRow("not HTTP at all") << QByteArray("hello there\r\n") << 2 << "Download failed: malformed";
    QTest::newRow("header without colon") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length 3\r\n\r\nabc") << 2
                                          << "Download failed: malformed header";
    QTest::newRow("conflicting lengths")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabc") << 2
        << "Download failed: conflicting Content-Length";
    // The line never ends, so the client has to give up at some length of its own and not collect
    // data without bound.
    QTest::newRow("endless header line") << "HTTP/1.1 200 OK\r\nX-A: " + QByteArray(40000, 'a') << 2
                                         << "Download failed: malformed header line";
    QTest::newRow("bad chunk size") << QByteArray(
                                           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab")
                                    << 2 << "Download failed: malformed chunk size";
    // After the 2 bytes "ab" a line end is due, but "c" comes.
    QTest::newRow("chunk longer than said")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n") << 2
        << "Download failed: malformed chunk end";
    // Each chunk takes a little over 100000 bytes with its size line, so the cut at 500000 falls
    // inside the fifth. The expected text stops before the byte count, as only the start of the
    // line is compared.
    QTest::newRow("chunks cut before the last")
        << chunked(body, {100000}).left(500000) << 2 << "Download failed: Connection closed after";
    QTest::newRow("length cut") << withLength(body).left(900000) << 2
                                << "Download failed: Connection closed after";
    QTest::newRow("unsupported transfer coding")
        << "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n" + body << 2 << "Download failed: unsupported";
    // A complete and well-formed answer still fails by its status, and its body "gone" must not
    // end up as the installer.
    QTest::newRow("error status") << withLength("gone", "410 Gone") << 2
                                  << "The server answered HTTP 410 Gone.";
}

void TestUpdateTransfer::bodies()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, result);
    QFETCH(QString, line);
    const QByteArray body = payload(2600000);
    m_http->answers["/f.deb"] = answer;
    TFrm_Download d;
    QList<qint64> positions;
    // Connected before the start, so it records the position at each change from the beginning.
    connect(&d, &TFrm_Download::changed, this, [&] { positions << d.progressPosition(); });
    const QString file = m_dir->filePath("4.0.0.1.setup_velmora.deb");
    const Outcome o = run(d, QString::fromLatin1(m_http->base()) + "f.deb", file, body);
    QVERIFY2(o.line.startsWith(line), qPrintable(o.line));
    QCOMPARE(o.result, result);
    // A failed download must not leave a file behind that could be taken for an installer.
    QCOMPARE(o.fileThere, result == 1);
    if (result == 1) {
        QVERIFY(o.file == body);
        QCOMPARE(d.progressPosition(), qint64(body.size()));
        // The position may stand still but must not go back, or the progress bar would jump.
        QVERIFY(std::is_sorted(positions.begin(), positions.end()));
    }
    // The HEAD and one GET, in the failing rows as well: a bad answer is not asked for a second
    // time.
    QCOMPARE(m_http->requests.size(), 2);
    QCOMPARE(m_http->requests[1].line, QByteArray("GET /f.deb HTTP/1.1"));
    QCOMPARE(m_http->requests[1].headers.value("host"), "127.0.0.1:" + QByteArray::number(m_http->port()));
    // An unpacked body is asked for, so that lengths and checksum refer to the file itself.
    QCOMPARE(m_http->requests[1].headers.value("accept-encoding"), QByteArray("identity"));
}

void TestUpdateTransfer::redirects_data()
{
    QTest::addColumn<QByteArray>("location"); // from /start; "loop" answers with itself
    QTest::addColumn<int>("result");
    // GET requests on both servers together, the first one included.
    QTest::addColumn<int>("gets");
    // Resolved against the address it came from: /start with "files/f.deb" gives /files/f.deb.
    QTest::newRow("relative") << QByteArray("files/f.deb") << 1 << 2;
    QTest::newRow("absolute, other server") << QByteArray("OTHER/f.deb") << 1 << 2;
    QTest::newRow("to a missing file") << QByteArray("/nothing") << 2 << 2;
    // The first GET and then one for each redirect allowed; the next redirect is no longer
    // followed.
    QTest::newRow("endless") << QByteArray("/start") << 2 << HttpDownload::MaxRedirects + 1;
}

void TestUpdateTransfer::redirects()
{
    QFETCH(QByteArray, location);
    QFETCH(int, result);
    QFETCH(int, gets);
    const QByteArray body = payload(300000);
    RawHttp other;
    QVERIFY(other.listen());
    other.answers["/f.deb"] = withLength(body);
    // The second server's port is known only once it listens, so the table holds a placeholder.
    // base() ends with a slash, which is why the placeholder does too.
    location.replace("OTHER/", other.base());
    // The redirect has a body of its own, "move". Those 4 bytes must not get into the file, which
    // the comparison with the body below would show.
    m_http->answers["/start"] =
        "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 4\r\n\r\nmove";
    m_http->answers["/files/f.deb"] = withLength(body);
    TFrm_Download d;
    const QString file = m_dir->filePath("f.deb");
    const Outcome o = run(d, QString::fromLatin1(m_http->base()) + "start", file, body);
    QCOMPARE(o.result, result);
    QCOMPARE(o.fileThere, result == 1);
    if (result == 1)
        QVERIFY(o.file == body);
    const auto isGet = [](const RawRequest &r) { return r.line.startsWith("GET "); };
    QCOMPARE(std::count_if(m_http->requests.begin(), m_http->requests.end(), isGet) +
                 std::count_if(other.requests.begin(), other.requests.end(), isGet),
             gets);
    // When the redirects run out, the last 302 is reported like any other status that is not a
    // success.
    if (location == "/start")
        QVERIFY2(o.line.startsWith("The server answered HTTP 302"), qPrintable(o.line));
}

void TestUpdateTransfer::headSharesTheConnection_data()
{
    // What the server does with the HEAD's connection, and on which connection each request came.
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QByteArray>("headAnswer");
    QTest::addColumn<bool>("closeAfterHead");
    QTest::addColumn<bool>("dropGetAfterHead");
    // Connections are numbered from 1 in the order the server took them. {1, 2} means that the GET
    // came on a new one.
    QTest::addColumn<QList<int>>("connections"); // of the HEAD, then of the GET
    const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    QTest::newRow("kept") << false << ok << false << false << QList<int>{1, 1};
    QTest::newRow("kept, over TLS") << true << ok << false << false << QList<int>{1, 1};
    QTest::newRow("interim answer first")
        << false << "HTTP/1.1 100 Continue\r\n\r\n" + ok << false << false << QList<int>{1, 1};
    QTest::newRow("closed after the HEAD") << false << ok << true << false << QList<int>{1, 2};
    QTest::newRow("closed after the HEAD, over TLS") << true << ok << true << false << QList<int>{1, 2};
    // The server announces the close but does not carry it out. The client has to go by the
    // header, as waiting for the close would cost time or lose the GET.
    QTest::newRow("Connection: close, left open")
        << false << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n") << false
        << false << QList<int>{1, 2};
    // In HTTP/1.0 a connection ends after the answer unless keep-alive is stated, the reverse of
    // 1.1.
    QTest::newRow("HTTP/1.0 without keep-alive")
        << false << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n") << false << false
        << QList<int>{1, 2};
    QTest::newRow("HTTP/1.0 with keep-alive")
        << false << QByteArray("HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n")
        << false << false << QList<int>{1, 1};
    // After an unreadable answer nobody knows where the next one would start, so the connection is
    // given up, but the download still goes ahead.
    QTest::newRow("HEAD's answer malformed")
        << false << QByteArray("HTTP/1.1 2OO OK\r\n\r\n") << false << false << QList<int>{1, 2};
    // A server may refuse HEAD and still serve the file. The answer is well formed, so the GET
    // follows on the same connection.
    QTest::newRow("HEAD's answer an error")
        << false << QByteArray("HTTP/1.1 405 No\r\nContent-Length: 0\r\n\r\n") << false << false
        << QList<int>{1, 1};
    // The server drops the kept connection when the GET arrives, so the GET is sent again on a new
    // one: HEAD on 1, GET on 1, GET on 2.
    QTest::newRow("kept, then closed at the GET") << false << ok << false << true << QList<int>{1, 1, 2};
}

void TestUpdateTransfer::headSharesTheConnection()
{
    QFETCH(bool, tls);
    QFETCH(QByteArray, headAnswer);
    QFETCH(bool, closeAfterHead);
    QFETCH(bool, dropGetAfterHead);
    QFETCH(QList<int>, connections);
    const QByteArray body = payload(700000);
    RawHttp server(tls ? &m_tls : nullptr);
    QVERIFY(server.listen());
    server.answers["/f.deb"] = withLength(body);
    server.headAnswer = headAnswer;
    server.closeAfterHead = closeAfterHead;
    server.dropGetAfterHead = dropGetAfterHead;
    TFrm_Download d;
    d.setExtraCaCertificates(m_ca);
    // The window is made while the HEAD is on its way, showing the transfer about to start.
    QStringList atShow;
    connect(&d, &TFrm_Download::visibleChanged, this, [&](bool visible) {
        if (visible)
            atShow << QString::number(server.requests.size()) << d.buttonText() << d.fileLabel();
    });
    const QString url = QString::fromLatin1(server.base(tls ? "https" : "http")) + "f.deb";
    const Outcome o = run(d, url, m_dir->filePath("f.deb"), body);
    // Three entries mean that the window was shown exactly once; the "0" says that the server had
    // recorded no request at that moment.
    QCOMPARE(atShow, (QStringList{"0", "Cancel", "Download:f.deb"}));
    QVERIFY2(o.result == 1, qPrintable(o.line));
    QVERIFY(o.file == body);
    QList<QByteArray> lines;
    QList<int> on;
    for (const RawRequest &r : server.requests) {
        lines << r.line;
        on << r.connection;
    }
    QList<QByteArray> expected{"HEAD /f.deb HTTP/1.1"};
    // The first request is the HEAD and all others are GETs, so {1, 1, 2} expects one HEAD and two
    // GETs.
    while (expected.size() < connections.size())
        expected << "GET /f.deb HTTP/1.1";
    QCOMPARE(lines, expected);
    QCOMPARE(on, connections);
    // Catches a connection that was opened but carried no request, which the list above would not
    // show.
    QCOMPARE(server.connections, connections.last());
    // The HEAD asks for the connection to stay; the GET, the last request on it, does not.
    QVERIFY(!server.requests.first().headers.contains("connection"));
    QCOMPARE(server.requests.last().headers.value("connection"), QByteArray("close"));
}

void TestUpdateTransfer::proxyTunnelsHttps()
{
    const QByteArray body = payload(1500000);
    RawHttp server(&m_tls);
    QVERIFY(server.listen());
    server.answers["/f.deb"] = chunked(body, {65536, 3});
    ConnectProxy proxy;
    QVERIFY(proxy.listen());
    TFrm_Download d;
    // Needed despite the proxy: TLS runs through the tunnel up to the service, so it is the
    // service's certificate that gets checked.
    d.setExtraCaCertificates(m_ca);
    d.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.port()));
    const Outcome o =
        run(d, QString::fromLatin1(server.base("https")) + "f.deb", m_dir->filePath("f.deb"), body);
    QVERIFY2(o.result == 1, qPrintable(o.line));
    QVERIFY(o.file == body);
    // HEAD and GET each through their own tunnel; the service saw a plain request inside it.
    const QByteArray connectLine = "CONNECT 127.0.0.1:" + QByteArray::number(server.port()) + " HTTP/1.1";
    QCOMPARE(proxy.requests.size(), 2);
    for (const RawRequest &r : proxy.requests)
        QCOMPARE(r.line, connectLine);
    // Inside the tunnel the request names just the path; the whole address is for requests that a
    // proxy itself has to read.
    QCOMPARE(server.requests.last().line, QByteArray("GET /f.deb HTTP/1.1"));
}

void TestUpdateTransfer::proxyGetsTheWholeAddressForHttp()
{
    const QByteArray body = payload(800000);
    m_http->answers["/f.deb"] = withLength(body);
    ConnectProxy proxy;
    QVERIFY(proxy.listen());
    TFrm_Download d;
    // The password holds a colon on purpose. Basic credentials are split at the first one, so
    // "tech:pa:ss" is still user "tech" with the password "pa:ss".
    d.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.port(), "tech", "pa:ss"));
    const QString url = QString::fromLatin1(m_http->base()) + "f.deb?x=1";
    const Outcome o = run(d, url, m_dir->filePath("f.deb"), body);
    QVERIFY2(o.result == 1, qPrintable(o.line));
    QVERIFY(o.file == body);
    // The last request is the GET, as the HEAD comes before it.
    const RawRequest get = proxy.requests.last();
    QCOMPARE(get.line, "GET " + url.toLatin1() + " HTTP/1.1");
    QCOMPARE(get.headers.value("proxy-authorization"), "Basic " + QByteArray("tech:pa:ss").toBase64());
    // The proxy passes the request on as it came, so the server sees the whole address with its
    // query.
    QCOMPARE(m_http->requests.last().target, url.toLatin1());
}

void TestUpdateTransfer::tlsChecks_data()
{
    QTest::addColumn<bool>("trustAuthority");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("line");
    QTest::newRow("authority trusted")
        << true << QByteArray("127.0.0.1") << QByteArray("f.deb") << 1 << DownloadFinishedText;
    // Only the fixed start is compared; the text after it comes from the TLS failure.
    QTest::newRow("unknown authority")
        << false << QByteArray("127.0.0.1") << QByteArray("f.deb") << 2 << "Download failed: ";
    QTest::newRow("name not in the certificate")
        << true << QByteArray("localhost") << QByteArray("f.deb") << 2 << "Download failed: ";
    QTest::newRow("redirect from https to http refused")
        << true << QByteArray("127.0.0.1") << QByteArray("down") << 2 << "The server answered HTTP 302";
}

void TestUpdateTransfer::tlsChecks()
{
    QFETCH(bool, trustAuthority);
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, path);
    QFETCH(int, result);
    QFETCH(QString, line);
    const QByteArray body = payload(600000);
    RawHttp server(&m_tls);
    QVERIFY(server.listen());
    server.answers["/f.deb"] = withLength(body);
    // The plain server has the very file that is wanted. Following the redirect would therefore
    // succeed, and only a refusal gives result 2.
    m_http->answers["/f.deb"] = withLength(body);
    server.answers["/down"] =
        "HTTP/1.1 302 Found\r\nLocation: " + m_http->base() + "f.deb\r\nContent-Length: 0\r\n\r\n";
    TFrm_Download d;
    if (trustAuthority)
        d.setExtraCaCertificates(m_ca);
    const QString file = m_dir->filePath("f.deb");
    const Outcome o = run(d, QString::fromLatin1(server.base("https", host) + path), file, body);
    QVERIFY2(o.line.startsWith(line), qPrintable(o.line));
    QCOMPARE(o.result, result);
    QCOMPARE(o.fileThere, result == 1);
    if (result == 1)
        QVERIFY(o.file == body);
    // Nothing was asked in the clear after the refused redirect, and no GET without trust.
    QVERIFY(m_http->requests.isEmpty());
    // The handshake fails before any HTTP is sent, so not even the HEAD reaches the server.
    if (!trustAuthority || host == "localhost")
        QVERIFY(server.requests.isEmpty());
}

void TestUpdateTransfer::stallEndsTheTransfer()
{
    const QByteArray body = payload(500000);
    // The head promises 500000 bytes, but head and body together stop after 200000.
    m_http->answers["/f.deb"] = withLength(body).left(200000);
    // With the connection left open there is no end to notice, so only the stall timer can finish
    // this download.
    m_http->keepOpen << "/f.deb";
    TFrm_Download d;
    // Must be set before the start. The 700 ms appear in the message as "0.7 s".
    d.setStallTimeoutMs(700);
    QElapsedTimer took;
    took.start();
    const Outcome o = run(d, QString::fromLatin1(m_http->base()) + "f.deb", m_dir->filePath("f.deb"), body);
    QVERIFY2(o.line.startsWith("Download failed: No data for 0.7 s"), qPrintable(o.line));
    QCOMPARE(o.result, 2);
    QVERIFY(!o.fileThere);
    // Not earlier than one full stall period, and well before the 15 s at which run() itself gives
    // up.
    QVERIFY(took.elapsed() >= 700);
    QVERIFY(took.elapsed() < 5000);
}

void TestUpdateTransfer::settingsAuthorityTrustsTheService_data()
{
    // Where the address and the authority are written, and whether the client may take them:
    // only the deployment's application.inc counts, and only while no one but its owner (root,
    // or the program's own user for a build) can change it and the authority file.
    QTest::addColumn<QString>("where");   // "inc" or "settings" (the settings file every member may write)
    QTest::addColumn<bool>("named");      // the authority is named beside the address
    // The modes are octal: 0664 differs from 0644 just in the group's write bit, 0020.
    QTest::addColumn<int>("incMode");     // application.inc's mode
    QTest::addColumn<int>("caMode");      // the authority file's mode
    QTest::addColumn<bool>("trusted");    // the check reaches the service and downloads
    // The address is taken, but the test authority is unknown to the client, so the TLS check
    // stops it.
    QTest::newRow("inc, address alone") << "inc" << false << 0644 << 0644 << false;
    QTest::newRow("inc, address and authority") << "inc" << true << 0644 << 0644 << true;
    QTest::newRow("inc writable by the group") << "inc" << true << 0664 << 0644 << false;
    QTest::newRow("authority writable by the group") << "inc" << true << 0644 << 0664 << false;
    QTest::newRow("settings file names both") << "settings" << true << 0644 << 0644 << false;
}

void TestUpdateTransfer::settingsAuthorityTrustsTheService()
{
    QFETCH(QString, where);
    QFETCH(bool, named);
    QFETCH(int, incMode);
    QFETCH(int, caMode);
    QFETCH(bool, trusted);
    const QByteArray body = payload(400000);
    RawHttp server(&m_tls);
    QVERIFY(server.listen());
    // base() ends with a slash, so the file name follows it directly. The checksum is that of the
    // real body; otherwise the good row would fail after its download.
    const QByteArray reply = R"({"status":"1","newappversion":"4.0.0.1","dl_path":")" + server.base("https") +
                             R"(f.deb","changelog_link":"https://n.example/c","checksum":")" +
                             sha256(body).toLatin1() + "\"}";
    server.answers["/api"] = withLength(reply);
    server.answers["/f.deb"] = withLength(body);
    const QString program = m_dir->filePath("program");
    QVERIFY(QDir().mkpath(program));
    const QString ca = m_dir->filePath("ca.crt");
    // A copy, because the row changes the file's mode and the original is shared by all tests.
    QVERIFY(QFile::copy(m_pki.filePath("ca.crt"), ca));
    QVERIFY(::chmod(QFile::encodeName(ca).constData(), mode_t(caMode)) == 0);
    const QByteArray keys = "UpdateServiceURL=" + server.base("https") + "\r\n" +
                            (named ? "UpdateServiceCAFile=" + ca.toUtf8() + "\r\n" : QByteArray());
    const QString inc = program + "/application.inc";
    const QString ini = m_dir->filePath("velmora.INI");
    for (const QString &file : {inc, ini}) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(file == inc ? "[SYSTEM]\r\nPath=\\Brakstad\\Velmora\r\n" : "[GENERAL]\r\n");
        // Both files are made in each row, but the keys go into just one. With "settings" the test
        // is false == false for the settings file, which gets them, and false == true for
        // application.inc, which does not.
        if ((where == "inc") == (file == inc))
            f.write(keys);
    }
    // Set explicitly after writing, since the mode of a new file depends on the umask of whoever
    // runs the test.
    QVERIFY(::chmod(QFile::encodeName(inc).constData(), mode_t(incMode)) == 0);

    tGlobal g;
    tServerList servers;
    ReadParameters(ini, g, servers, {}, BuiltInScrambleKey);
    // Also holds in the row where the settings file does contain both keys.
    QCOMPARE(g.UpdateServiceURL, QString()); // never from the settings file
    QCOMPARE(g.UpdateServiceCAFile, QString());
    // The deployment's values are filled in separately after the settings are read, and each
    // function does its own checks on the files in this folder.
    g.UpdateServiceURL = DeploymentUpdateServiceURL(program);
    g.UpdateServiceCAFile = DeploymentUpdateServiceCAFile(program);
    RecordingUser user;
    // Yes to the offer of the new version, no to installing it now, so the run ends with the file
    // on disk.
    user.newVersionAnswers = {true};
    user.confirmAnswers = {false};
    TFrm_version_control vc(&user);
    TFrm_Download d;
    // run() cannot be used, as SoftwareUpdate starts the download itself, so this handler clicks
    // OK when the transfer has ended. The click is put off with a zero timer so that it does not
    // happen inside the window's own signal.
    connect(&d, &TFrm_Download::changed, &d, [&d] {
        if (!d.running() && d.visible() && d.buttonText() == QLatin1String("OK"))
            QTimer::singleShot(0, &d, [&d] { d.ButtonClick(); });
    });
    SoftwareUpdate update(&user, &vc, &d);
    update.ApplySettings(g, "velmora");
    // Where the address or the authority is not accepted, the check ends with 0 and, as the next
    // line shows, without an installer in the cache.
    QCOMPARE(update.CheckForSWUpdates(false, false), trusted ? 11 : 0);
    QCOMPARE(QFileInfo::exists(m_dir->filePath("cache/velmora/updates/4.0.0.1.setup_velmora.deb")), trusted);
    // A missing file gives an empty list and no failure, so the caller is left without an extra
    // authority.
    QVERIFY(UpdateServiceAuthorities(m_dir->filePath("missing.crt")).isEmpty());
    QCOMPARE(UpdateServiceAuthorities(m_pki.filePath("ca.crt")), m_ca);
}

// No GUI application is needed: the download window is driven here through its methods and signals
// alone.
QTEST_GUILESS_MAIN(TestUpdateTransfer)
#include "tst_update_transfer.moc"
