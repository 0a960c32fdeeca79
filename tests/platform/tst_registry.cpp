// The registry hives: where they live, how key paths match, values, and whole-file rewrites.
#include "platform/registry/registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

// Checks the registry, which keeps each hive in an INI-like text file, by writing such files
// directly and reading them through Registry, and the other way round. Environment variables point
// both hives into a temporary directory, and init() sets them anew and removes the hive files
// before each test and each data row, so the tests do not depend on their order. Checks of stored
// data often use a second Registry object or the raw file, so that a value held only in the
// writing object's memory cannot satisfy them.
class TestRegistry : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_hklm;
    QString m_hkcu;

    // Replaces the whole content, and reports success only when the file opened and took every
    // byte.
    static bool writeFile(const QString &path, const QByteArray &content)
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
    }
    // A file that cannot be opened looks the same as an empty one, so tests that care about the
    // difference ask QFileInfo.
    static QByteArray readFile(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        m_hklm = m_dir.filePath(QStringLiteral("etc/hklm.ini"));
        m_hkcu = m_dir.filePath(QStringLiteral("home/.config/velmora/hkcu.ini"));
        // unreadableHiveIsNotOverwritten puts a directory at this path and, if it fails midway,
        // leaves it there; QFile::remove would not delete a directory.
        if (QFileInfo(m_hklm).isDir())
            QDir(m_hklm).removeRecursively();
        QFile::remove(m_hklm);
        QFile::remove(m_hkcu);
        // Only the machine hive's folder is made here. The user hive's folders are left to the
        // first write.
        QVERIFY(QDir().mkpath(QFileInfo(m_hklm).absolutePath()));
        qputenv("VELMORA_HKLM", m_hklm.toLocal8Bit());
        qputenv("VELMORA_HKCU", m_hkcu.toLocal8Bit());
        qputenv("HOME", m_dir.filePath(QStringLiteral("home")).toLocal8Bit());
        // Keeps the session's own configuration folder from deciding where the user hive lies;
        // HOME above is the test's.
        qunsetenv("XDG_CONFIG_HOME");
    }

    void hivePaths_data()
    {
        QTest::addColumn<QString>("hklmEnv");
        QTest::addColumn<QString>("hkcuEnv");
        QTest::addColumn<QString>("xdgConfig");
        QTest::addColumn<QString>("hklm");
        QTest::addColumn<QString>("hkcu"); // "~" = the test's HOME
        // Empty variables count as not set, which leads to the fixed path for the machine and to
        // HOME for the user.
        QTest::newRow("defaults") << "" << "" << "" << "/etc/velmora/hklm.ini" << "~/.config/velmora/hkcu.ini";
        // The hive's own variable wins over XDG_CONFIG_HOME, which is set here as well.
        QTest::newRow("overrides") << "/x/m.ini" << "/y/u.ini" << "/z" << "/x/m.ini" << "/y/u.ini";
        QTest::newRow("xdg config home") << "" << "" << "/z/cfg/" << "/etc/velmora/hklm.ini"
                                         << "/z/cfg/velmora/hkcu.ini";
        QTest::newRow("relative xdg ignored") << "" << "" << "cfg" << "/etc/velmora/hklm.ini"
                                              << "~/.config/velmora/hkcu.ini";
    }
    void hivePaths()
    {
        QFETCH(QString, hklmEnv);
        QFETCH(QString, hkcuEnv);
        QFETCH(QString, xdgConfig);
        QFETCH(QString, hkcu);
        // These replace what init() has set; its next run puts the test paths back.
        qputenv("VELMORA_HKLM", hklmEnv.toLocal8Bit());
        qputenv("VELMORA_HKCU", hkcuEnv.toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", xdgConfig.toLocal8Bit());
        QTEST(RegistryHivePath(RegistryHive::LocalMachine), "hklm");
        hkcu.replace(QLatin1Char('~'), m_dir.filePath(QStringLiteral("home")));
        QCOMPARE(RegistryHivePath(RegistryHive::CurrentUser), hkcu);
    }

    void keyPathsMatch_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("exists");
        QTest::newRow("as in the file") << "SOFTWARE\\Brakstad\\Velmora" << true;
        QTest::newRow("leading backslash") << "\\SOFTWARE\\Brakstad\\Velmora" << true;
        QTest::newRow("other case, trailing") << "software\\brakstad\\VELMORA\\" << true;
        QTest::newRow("doubled separator") << "\\SOFTWARE\\\\Brakstad\\Velmora" << true;
        // This header stands in the file as "[\Software\Other\]", so outer separators are ignored
        // on the stored side too, not just in the requested path.
        QTest::newRow("hand-written header") << "Software\\Other" << true;
        // A key exists only through a section of its own; a deeper section does not imply its
        // parents.
        QTest::newRow("parent only") << "SOFTWARE\\Brakstad" << false;
        QTest::newRow("child") << "SOFTWARE\\Brakstad\\Velmora\\Sub" << false;
        QTest::newRow("empty") << "" << false;
        // Without its separators nothing is left of this path, so it counts as empty.
        QTest::newRow("root only") << "\\" << false;
    }
    void keyPathsMatch()
    {
        QFETCH(QString, key);
        QFETCH(bool, exists);
        QVERIFY(writeFile(m_hklm, "[SOFTWARE\\Brakstad\\Velmora]\r\ninstalled_mode=all\r\n\r\n"
                          "[\\Software\\Other\\]\r\nx=1\r\n"));
        const Registry reg(RegistryHive::LocalMachine);
        QVERIFY(reg.accessible());
        QCOMPARE(reg.keyExists(key), exists);
        // The file spells the name "installed_mode", so value names have to match without regard
        // to case as well.
        const auto value = reg.readString(key, QStringLiteral("INSTALLED_MODE"));
        // Only the first section holds the value. "Software\Other" exists but must give none, and
        // the "child" row names Velmora but does not exist.
        const bool velmoraKey = exists && key.contains(QLatin1String("elmora"), Qt::CaseInsensitive);
        QCOMPARE(value.has_value(), velmoraKey);
        if (velmoraKey)
            QCOMPARE(*value, QStringLiteral("all"));
    }

    void values()
    {
        QVERIFY(writeFile(m_hklm, "[K]\r\nempty=\r\nText=hello world\r\nbin=hex:00ff10\r\n"));
        const Registry reg(RegistryHive::LocalMachine);
        // Names come back in file order and in the file's spelling, although the key is asked for
        // as "k".
        QCOMPARE(reg.valueNames(QStringLiteral("k")),
                 QStringList({QStringLiteral("empty"), QStringLiteral("Text"), QStringLiteral("bin")}));
        QCOMPARE(reg.valueNames(QStringLiteral("missing")), QStringList());
        // A present but empty value is not an absent one: the installation mode depends on it.
        const auto empty = reg.readString(QStringLiteral("K"), QStringLiteral("empty"));
        QVERIFY(empty.has_value());
        QVERIFY(empty->isEmpty());
        QVERIFY(!reg.readString(QStringLiteral("K"), QStringLiteral("absent")).has_value());
        QVERIFY(!reg.readString(QStringLiteral("Missing"), QStringLiteral("text")).has_value());
        QCOMPARE(*reg.readString(QStringLiteral("K"), QStringLiteral("text")), QStringLiteral("hello world"));
        // The length is given because the data begins with a zero byte; without it QByteArray
        // would stop there and be empty.
        QCOMPARE(*reg.readBinary(QStringLiteral("K"), QStringLiteral("bin")), QByteArray("\x00\xff\x10", 3));
    }

    void binaryValues_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("lower case") << QByteArray("hex:0a0b") << true << QByteArray("\x0a\x0b");
        QTest::newRow("upper case") << QByteArray("HEX:0A0B") << true << QByteArray("\x0a\x0b");
        // The prefix with no digits is a valid value of zero bytes, distinct from having no value.
        QTest::newRow("empty") << QByteArray("hex:") << true << QByteArray();
        // A malformed value is refused as a whole; the bytes before the fault are not returned.
        QTest::newRow("odd digit count") << QByteArray("hex:abc") << false << QByteArray();
        QTest::newRow("not a digit") << QByteArray("hex:0g") << false << QByteArray();
        QTest::newRow("blank inside") << QByteArray("hex:0a 0b") << false << QByteArray();
        // Text that consists of hex digits is still not binary data without the prefix.
        QTest::newRow("no prefix") << QByteArray("0a0b") << false << QByteArray();
    }
    void binaryValues()
    {
        QFETCH(QByteArray, stored);
        QFETCH(bool, valid);
        QVERIFY(writeFile(m_hklm, "[K]\r\nv=" + stored + "\r\n"));
        const auto value = Registry(RegistryHive::LocalMachine).readBinary(QStringLiteral("K"), QStringLiteral("v"));
        QCOMPARE(value.has_value(), valid);
        if (valid)
            QTEST(*value, "bytes");
    }

    void binaryRoundTrip()
    {
        // Every byte value from 00 to ff once, including zero, line ends and other bytes that
        // could not stand in a text line as they are.
        QByteArray all;
        for (int i = 0; i < 256; ++i)
            all.append(char(i));
        Registry reg(RegistryHive::CurrentUser);
        QVERIFY(reg.writeBinary(QStringLiteral("Software\\Net"), QStringLiteral("blob"), all));
        // The first three bytes 0, 1 and 2 are stored as "000102", two digits for each.
        QVERIFY(readFile(m_hkcu).contains("blob=hex:000102"));
        // A new object, asked with another spelling of the key, has to find the data in the file.
        QCOMPARE(*Registry(RegistryHive::CurrentUser).readBinary(QStringLiteral("SOFTWARE\\NET"),
                                                                QStringLiteral("blob")),
                 all);
    }

    // Another program may change the hive between our reads and writes: a write must not
    // bring back what this object saw earlier, nor drop what it never read.
    void writesRereadTheHive()
    {
        QVERIFY(writeFile(m_hklm, "; kept comment\r\n[SOFTWARE\\Brakstad\\Velmora]\r\ninstalled_mode=all\r\n"));
        Registry reg(RegistryHive::LocalMachine);
        // Makes the object look at the hive before the file changes behind its back, so a write
        // from an outdated copy would lose the section added next.
        QVERIFY(reg.keyExists(QStringLiteral("SOFTWARE\\Brakstad\\Velmora")));
        QVERIFY(writeFile(m_hklm, readFile(m_hklm) + "\r\n[Service]\r\nport=7800\r\n"));
        QVERIFY(reg.writeString(QStringLiteral("\\software\\brakstad\\velmora"), QStringLiteral("extra"),
                                QStringLiteral("x")));
        const QByteArray text = readFile(m_hklm);
        QVERIFY(text.startsWith("; kept comment"));
        QVERIFY(text.contains("port=7800"));
        QVERIFY(text.contains("installed_mode=all"));
        QVERIFY(text.contains("extra=x"));
        // The value went into the existing section, not into a second one of another spelling.
        QCOMPARE(text.count("Velmora]"), 1);
        QCOMPARE(text.count("velmora]"), 0);
        QCOMPARE(*Registry(RegistryHive::LocalMachine).readString(QStringLiteral("SOFTWARE\\Brakstad\\Velmora"),
                                                                  QStringLiteral("extra")),
                 QStringLiteral("x"));
    }

    void createAndDelete()
    {
        Registry reg(RegistryHive::CurrentUser);
        QVERIFY(!QFileInfo::exists(m_hkcu));
        QVERIFY(!reg.keyExists(QStringLiteral("Software\\New")));
        // The outer separators are not stored: the header is counted below as "[Software\New]".
        QVERIFY(reg.createKey(QStringLiteral("\\Software\\New\\")));
        QVERIFY(reg.keyExists(QStringLiteral("software\\new")));
        QCOMPARE(reg.valueNames(QStringLiteral("Software\\New")), QStringList());
        // Creating an existing key in another spelling succeeds and leaves the first header as the
        // only one of its spelling.
        QVERIFY(reg.createKey(QStringLiteral("SOFTWARE\\NEW")));
        QCOMPARE(readFile(m_hkcu).count("[Software\\New]"), 1);
        QCOMPARE(readFile(m_hkcu).count("New]"), 1);

        QVERIFY(reg.writeString(QStringLiteral("Software\\New"), QStringLiteral("a"), QStringLiteral("1")));
        QVERIFY(reg.writeString(QStringLiteral("Software\\New"), QStringLiteral("b"), QStringLiteral("2")));
        // Removes "a" although asked for "A"; "b" and the key itself stay.
        QVERIFY(reg.deleteValue(QStringLiteral("Software\\New"), QStringLiteral("A")));
        QCOMPARE(reg.valueNames(QStringLiteral("Software\\New")), QStringList{QStringLiteral("b")});
        QVERIFY(reg.keyExists(QStringLiteral("Software\\New")));

        // Deleting what is not there changes nothing.
        const QByteArray before = readFile(m_hkcu);
        QVERIFY(reg.deleteValue(QStringLiteral("Software\\New"), QStringLiteral("absent")));
        QVERIFY(reg.deleteValue(QStringLiteral("Software\\Absent"), QStringLiteral("b")));
        // Both deletions report success, yet the file must be identical byte for byte.
        QCOMPARE(readFile(m_hkcu), before);

        // A key path that is empty, or empty once its separators are gone, is refused, and so is
        // an empty value name.
        QVERIFY(!reg.createKey(QString()));
        QVERIFY(!reg.writeString(QStringLiteral("\\\\"), QStringLiteral("a"), QStringLiteral("1")));
        QVERIFY(!reg.writeString(QStringLiteral("Software\\New"), QString(), QStringLiteral("1")));
    }

    // The user's hive holds private settings; the folders up to it are made on the first write.
    void userHiveIsPrivate()
    {
        QVERIFY(Registry(RegistryHive::CurrentUser)
                    .writeString(QStringLiteral("Software\\X"), QStringLiteral("v"), QStringLiteral("1")));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(m_hkcu).constData(), &st), 0);
        // Read and write for the owner and nothing for group or others, whatever the umask of the
        // test run.
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
    }

    // A hive that exists but cannot be read must never be replaced by one holding only the new value.
    void unreadableHiveIsNotOverwritten()
    {
        // Opening a directory as a file fails even for root, whereas taking away the read
        // permission would not stop root.
        QVERIFY(QDir().mkpath(m_hklm)); // a directory where the file should be
        QFile inside(m_hklm + QStringLiteral("/keep"));
        QVERIFY(inside.open(QIODevice::WriteOnly));
        inside.close();
        Registry reg(RegistryHive::LocalMachine);
        // From here on reads find nothing and changes report failure; the directory and the file
        // in it must outlast all of them.
        QVERIFY(!reg.accessible());
        QVERIFY(!reg.keyExists(QStringLiteral("K")));
        QVERIFY(!reg.readString(QStringLiteral("K"), QStringLiteral("v")).has_value());
        QVERIFY(!reg.createKey(QStringLiteral("K")));
        QVERIFY(!reg.writeString(QStringLiteral("K"), QStringLiteral("v"), QStringLiteral("1")));
        QVERIFY(!reg.deleteValue(QStringLiteral("K"), QStringLiteral("v")));
        QVERIFY(QFileInfo(m_hklm).isDir());
        QVERIFY(QFileInfo::exists(m_hklm + QStringLiteral("/keep")));
        QVERIFY(QDir(m_hklm).removeRecursively());
    }

    void missingHiveIsEmptyAndAccessible()
    {
        const Registry reg(RegistryHive::LocalMachine);
        // A missing file is an empty hive, not an unreadable one: it is accessible and simply has
        // no keys.
        QVERIFY(reg.accessible());
        QVERIFY(!reg.keyExists(QStringLiteral("SOFTWARE")));
        QVERIFY(!QFileInfo::exists(m_hklm)); // reading creates nothing
    }
};

QTEST_GUILESS_MAIN(TestRegistry)
#include "tst_registry.moc"
