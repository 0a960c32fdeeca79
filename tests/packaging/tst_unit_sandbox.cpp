// orvaneserv under the restrictions of its systemd unit: the unit's CapabilityBoundingSet and
// NoNewPrivileges are read from packaging/orvaneserv.service.in and applied with setpriv, the
// service runs in a network namespace of the test's own, and a route line must still reach the
// kernel. A bounding set without CAP_NET_ADMIN is the control: there the route is refused, so a
// unit that takes away what the service needs fails this test.
#include "service_harness.h"

#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

#include <unistd.h>

namespace {

const QByteArray AddLine = "route add 10.1.0.0 mask 255.255.0.0 10.0.1.2\r\n";
const QString Route = QStringLiteral("10.1.0.0/16 via 10.0.1.2");

// The values of `key=` lines in the [Service] section of a unit file.
QStringList unitValues(const QString &unitText, const QString &key)
{
    QStringList values;
    const QRegularExpression line(QStringLiteral("^%1=(.*)$").arg(QRegularExpression::escape(key)),
                                  QRegularExpression::MultilineOption);
    for (auto it = line.globalMatch(unitText); it.hasNext();)
        values << it.next().captured(1).trimmed();
    return values;
}

// setpriv's --bounding-set argument for a list like "CAP_NET_ADMIN CAP_NET_RAW".
QString boundingSetArgument(const QString &capabilities)
{
    QString argument = QStringLiteral("-all");
    for (const QString &cap : capabilities.split(u' ', Qt::SkipEmptyParts))
        argument += QStringLiteral(",+") + cap.toLower().remove(QStringLiteral("cap_"));
    return argument;
}

} // namespace

class TestUnitSandbox : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void routeUnderTheUnitsBoundingSet_data();
    void routeUnderTheUnitsBoundingSet();

private:
    QString routes() const;
    QString m_ns;
    bool m_created = false;
    QString m_unitText;
};

QString TestUnitSandbox::routes() const
{
    return NamespaceRoutes(m_ns);
}

void TestUnitSandbox::initTestCase()
{
    QFile unit(qEnvironmentVariable("VELMORA_SOURCE_DIR") + "/packaging/orvaneserv.service.in");
    QVERIFY2(unit.open(QIODevice::ReadOnly), qPrintable(unit.fileName()));
    m_unitText = QString::fromUtf8(unit.readAll());
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        QSKIP("setpriv (util-linux) is not installed");
    m_ns = QStringLiteral("vsandbox-%1").arg(::getpid());
    QString error;
    if (!AddNetworkNamespace(m_ns, &error))
        QSKIP(qPrintable("network namespaces cannot be created here (needs root): " + error.trimmed()));
    m_created = true;
    error = SetUpGatewayLink(m_ns);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestUnitSandbox::cleanupTestCase()
{
    if (m_created) {
        bool ok = false;
        RunIp({"netns", "del", m_ns}, &ok);
        QVERIFY2(ok, "the test namespace could not be deleted");
    }
}

void TestUnitSandbox::routeUnderTheUnitsBoundingSet_data()
{
    QTest::addColumn<bool>("unitsSet");
    QTest::addColumn<bool>("routeAdded");
    QTest::newRow("the unit's bounding set") << true << true;
    QTest::newRow("control: without CAP_NET_ADMIN") << false << false;
}

void TestUnitSandbox::routeUnderTheUnitsBoundingSet()
{
    QFETCH(bool, unitsSet);
    QFETCH(bool, routeAdded);

    const QStringList bounding = unitValues(m_unitText, QStringLiteral("CapabilityBoundingSet"));
    QCOMPARE(bounding.size(), 1);
    QVERIFY2(bounding.first().contains(QLatin1String("CAP_NET_ADMIN")), qPrintable(bounding.first()));
    QCOMPARE(unitValues(m_unitText, QStringLiteral("NoNewPrivileges")), QStringList{QStringLiteral("yes")});
    QString capabilities = bounding.first();
    if (!unitsSet)
        capabilities.remove(QStringLiteral("CAP_NET_ADMIN"));

    ServiceUnderTest service;
    QVERIFY(service.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath()));
    service.start(7800, {},
                  {"ip", "netns", "exec", m_ns, "setpriv", "--bounding-set",
                   boundingSetArgument(capabilities), "--inh-caps", "-all", "--no-new-privs", "--"});
    QVERIFY2(service.waitUntilListening(), "the sandboxed service does not listen (its stderr is above)");
    LineClient client(ConnectInNamespace(m_ns));
    QVERIFY(client.connectTo(7800));

    bool ok = false;
    const QByteArray reply = client.exchange(AddLine, &ok, 15000);
    QVERIFY(ok);
    // The service ran ip either way; without the capability the kernel refuses the change.
    QVERIFY2(reply.startsWith("OK, \r\n"), reply.constData());
    QCOMPARE(reply.contains("Operation not permitted"), !routeAdded);
    QVERIFY2(routes().contains(Route) == routeAdded, qPrintable(routes()));

    client.close();
    QVERIFY(service.stop());
    if (routeAdded)
        RunIp({"-n", m_ns, "route", "del", "10.1.0.0/16"}, &ok);
}

QTEST_GUILESS_MAIN(TestUnitSandbox)
#include "tst_unit_sandbox.moc"
