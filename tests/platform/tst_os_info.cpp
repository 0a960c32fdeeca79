// The description of the running Linux system: the os-release parser and the whole text.
#include "common/os_info.h"

#include <QProcess>
#include <QTest>

// Checks the system description in two ways: the os-release parser on fixed texts, one row each,
// and the complete description on the running machine. For the second, a shell and uname supply
// the expected text, so it does not depend on the parser under test. Both need the same order of
// choice: the pretty name first, then name and version.
class TestOSInfo : public QObject
{
    Q_OBJECT
private slots:
    void osRelease_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("distribution");
        QTest::newRow("debian") << QByteArray("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
                                              "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n")
                                << "Debian GNU/Linux 12 (bookworm)";
        QTest::newRow("unquoted") << QByteArray("PRETTY_NAME=Arch\n") << "Arch";
        // Inside single quotes a backslash is an ordinary character; inside double quotes, as in
        // the next row, it escapes.
        QTest::newRow("single quotes") << QByteArray("PRETTY_NAME='A \\ B'\n") << "A \\ B";
        QTest::newRow("escapes") << QByteArray("PRETTY_NAME=\"A \\\"B\\\" \\\\ \\$C\"\n") << "A \"B\" \\ $C";
        QTest::newRow("crlf and comments")
            << QByteArray("# PRETTY_NAME=\"no\"\r\n\r\nPRETTY_NAME=\"Yes\"\r\n") << "Yes";
        // The whole key has to match, not just its beginning.
        QTest::newRow("similar key") << QByteArray("PRETTY_NAME_X=\"no\"\nNAME=Foo\n") << "Foo";
        QTest::newRow("name and version") << QByteArray("NAME=\"Foo\"\nVERSION=\"1 (x)\"\n") << "Foo 1 (x)";
        QTest::newRow("empty pretty name") << QByteArray("PRETTY_NAME=\"\"\nNAME=Foo\n") << "Foo";
        QTest::newRow("nothing") << QByteArray() << "Linux";
        QTest::newRow("not os-release") << QByteArray("\x01\x02garbage") << "Linux";
    }
    void osRelease()
    {
        QFETCH(QByteArray, content);
        QTEST(TOSInfo::ParseOsRelease(content), "distribution");
    }

    // The running system against independent readers: the shell sources os-release itself
    // (the format is shell syntax) and uname(1) names the kernel and machine.
    void runningLinux()
    {
        // A command that fails or takes over five seconds yields a text such as "<uname failed>",
        // so the comparison fails and names the cause.
        const auto run = [](const QString &program, const QStringList &arguments) {
            QProcess p;
            p.start(program, arguments);
            return p.waitForFinished(5000) && p.exitCode() == 0
                       ? QString::fromUtf8(p.readAllStandardOutput()).trimmed()
                       : QStringLiteral("<%1 failed>").arg(program);
        };
        // ":-" falls back when PRETTY_NAME is unset or empty, and ":+" adds the blank only with a
        // version: NAME=Foo and VERSION="1 (x)" give "Foo 1 (x)".
        const QString pretty = run(
            QStringLiteral("sh"),
            {QStringLiteral("-c"), QStringLiteral("for f in /etc/os-release /usr/lib/os-release; do "
                                                  "[ -r $f ] && . $f && break; done; "
                                                  "echo \"${PRETTY_NAME:-$NAME${VERSION:+ $VERSION}}\"")});
        const QString kernel = run(QStringLiteral("uname"), {QStringLiteral("-r")});
        const QString machine = run(QStringLiteral("uname"), {QStringLiteral("-m")});
        QVERIFY(!pretty.isEmpty());
        QCOMPARE(TOSInfo::OSDescription(), pretty + QStringLiteral(" Linux ") + kernel + u' ' + machine);
    }
};

QTEST_GUILESS_MAIN(TestOSInfo)
#include "tst_os_info.moc"
