// The parsers of /proc/net/snmp, snmp6 and dev over fixed texts in the kernel's layout, including
// the lines they must pass over.
#include "client/netinfo/proc_counters.h"

#include <QTest>

// Feeds fixed texts to the three ProcCounters parsers and checks the values they return, with no
// kernel file read and no state shared between slots. The snmp and snmp6 parsers return a map of
// counters, keyed "Group.Name" for the first and by the bare name for the second, while the dev
// parser returns a list in line order. The size checks matter as much as the values: they show
// that malformed lines add no entries.
class ProcCountersTest : public QObject
{
    Q_OBJECT
private slots:
    void snmpPairsNamesWithValues();
    void snmp6ReadsNameValueLines();
    void devReadsReceiveAndSendColumns();
};

void ProcCountersTest::snmpPairsNamesWithValues()
{
    // Each group is a line of names and a line of values under the same prefix, paired by
    // position: InReceives is third, so it gets 4294967301. That is 2^32 + 5, which a 32-bit
    // counter would cut to 5, and -1 must stay negative.
    const QByteArray text = "Ip: Forwarding DefaultTTL InReceives InHdrErrors\n"
                            "Ip: 2 64 4294967301 -1\n"
                            "Icmp: InMsgs InErrors\n"
                            "Icmp: 7 0\n"
                            "IcmpMsg: InType3 OutType8\n"
                            "IcmpMsg: 12 5\n"
                            "Tcp: RtoAlgorithm ActiveOpens MaxConn\n"
                            "Tcp: 1 19 -1\n"
                            "Udp: InDatagrams NoPorts\n"; // a header whose values line is missing
    const CounterMap counters = ProcCounters::parseSnmp(text);
    QCOMPARE(counters.value("Ip.InReceives"), Q_INT64_C(4294967301));
    QCOMPARE(counters.value("Ip.InHdrErrors"), -1);
    QCOMPARE(counters.value("Icmp.InMsgs"), 7);
    QCOMPARE(counters.value("IcmpMsg.InType3"), 12);
    QCOMPARE(counters.value("IcmpMsg.OutType8"), 5);
    QCOMPARE(counters.value("Tcp.ActiveOpens"), 19);
    QVERIFY(!counters.contains("Udp.InDatagrams"));
    // Ip gives 4 entries, Icmp 2, IcmpMsg 2 and Tcp 3; the unpaired Udp header gives none.
    QCOMPARE(counters.size(), 4 + 2 + 2 + 3);
    // Values read as a header line would pair the next group's names with its own: never.
    QVERIFY(!counters.contains("Ip.Icmp:"));
}

void ProcCountersTest::snmp6ReadsNameValueLines()
{
    // Blanks and tabs may be mixed between name and value. "garbage line here" has no number in
    // second place and "Ip6NoValue" has no second field, so three entries remain. The long value
    // would also lose its last digits if it passed through a double.
    const QByteArray text = "Ip6InReceives                   \t2\n"
                            "Icmp6InType128                  \t18446744073709551\n"
                            "Udp6OutDatagrams \t 9\n"
                            "garbage line here\n"
                            "Ip6NoValue\n";
    const CounterMap counters = ProcCounters::parseSnmp6(text);
    QCOMPARE(counters.size(), 3);
    QCOMPARE(counters.value("Ip6InReceives"), 2);
    QCOMPARE(counters.value("Icmp6InType128"), Q_INT64_C(18446744073709551));
    QCOMPARE(counters.value("Udp6OutDatagrams"), 9);
}

void ProcCountersTest::devReadsReceiveAndSendColumns()
{
    // The two heading lines name no device. After the colon come 16 figures, eight received and
    // then eight sent; "bad" has three and is dropped.
    const QByteArray text = "Inter-|   Receive                                                |  Transmit\n"
                            " face |bytes    packets errs drop fifo frame compressed multicast|bytes    "
                            "packets errs drop fifo colls carrier compressed\n"
                            "    lo: 5368709120    100    1    2    0     0          0         3  5368709121 "
                            "   101    4    5    0     0       0          0\n"
                            "enp0s31f6:1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
                            "  bad: 1 2 3\n";
    const QList<DeviceCounters> devices = ProcCounters::parseDev(text);
    QCOMPARE(devices.size(), 2);
    QCOMPARE(devices[0].name, QStringLiteral("lo"));
    // 5368709120 is 5 * 2^30, too large for 32 bits. The sent figure is one higher, so swapped
    // directions would show.
    QCOMPARE(devices[0].rxBytes, 5368709120ull);
    QCOMPARE(devices[0].rxPackets, 100ull);
    QCOMPARE(devices[0].rxErrors, 1ull);
    QCOMPARE(devices[0].rxDrops, 2ull);
    QCOMPARE(devices[0].rxMulticast, 3ull);
    QCOMPARE(devices[0].txBytes, 5368709121ull);
    QCOMPARE(devices[0].txPackets, 101ull);
    QCOMPARE(devices[0].txErrors, 4ull);
    QCOMPARE(devices[0].txDrops, 5ull);
    // A long name leaves no blank before the first figure.
    QCOMPARE(devices[1].name, QStringLiteral("enp0s31f6"));
    // Each figure on this line equals its column number: multicast is the 8th, sent bytes the 9th
    // and sent drops the 12th.
    QCOMPARE(devices[1].rxBytes, 1ull);
    QCOMPARE(devices[1].rxMulticast, 8ull);
    QCOMPARE(devices[1].txBytes, 9ull);
    QCOMPARE(devices[1].txDrops, 12ull);
}

// Parsing needs no widgets, so this runs without a display.
QTEST_GUILESS_MAIN(ProcCountersTest)
#include "tst_proc_counters.moc"
