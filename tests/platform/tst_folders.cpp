// Program, data and runtime folders, and the installed path turned into a relative path.
#include "platform/folders/folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

class TestFolders : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    static mode_t modeOf(const QString &path)
    {
        struct stat st {};
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
    }

private slots:
    void windowsPathToRelative_data()
    {
        QTest::addColumn<QString>("windows");
        QTest::addColumn<QString>("relative");
        QTest::newRow("installed path") << "\\Brakstad\\Velmora" << "Brakstad/Velmora";
        QTest::newRow("no leading separator") << "Brakstad\\Velmora\\" << "Brakstad/Velmora";
        QTest::newRow("doubled separators") << "\\\\Brakstad\\\\\\Velmora" << "Brakstad/Velmora";
        QTest::newRow("forward slashes") << "/Brakstad/Velmora" << "Brakstad/Velmora";
        QTest::newRow("blanks kept") << "\\Brakstad\\My Velmora" << "Brakstad/My Velmora";
        QTest::newRow("climbing out") << "\\..\\..\\etc" << "etc";
        QTest::newRow("climbing inside") << "\\Brakstad\\..\\Velmora" << "Brakstad/Velmora";
        QTest::newRow("dot parts") << ".\\Brakstad\\.\\Velmora" << "Brakstad/Velmora";
        QTest::newRow("only dots") << "\\..\\." << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("dots inside names") << "\\a..b\\...\\c" << "a..b/.../c";
    }
    void windowsPathToRelative()
    {
        QFETCH(QString, windows);
        QTEST(WindowsPathToRelative(windows), "relative");
    }

    void specialFolders_data()
    {
        QTest::addColumn<QString>("commonEnv");
        QTest::addColumn<QString>("xdgData");
        QTest::addColumn<QString>("common");
        QTest::addColumn<QString>("user"); // "~" = the test's HOME
        QTest::newRow("defaults") << "" << "" << "/var/lib" << "~/.local/share";
        QTest::newRow("overrides") << "/srv/common/" << "/data/user/" << "/srv/common" << "/data/user";
        QTest::newRow("relative xdg ignored") << "" << "share" << "/var/lib" << "~/.local/share";
    }
    void specialFolders()
    {
        QFETCH(QString, commonEnv);
        QFETCH(QString, xdgData);
        QFETCH(QString, user);
        const QString home = m_dir.filePath(QStringLiteral("home"));
        qputenv("HOME", home.toLocal8Bit());
        qputenv("VELMORA_COMMON_APPDATA", commonEnv.toLocal8Bit());
        qputenv("XDG_DATA_HOME", xdgData.toLocal8Bit());
        QTEST(GetSpecialFolder(SpecialFolder::CommonAppData), "common");
        QCOMPARE(GetSpecialFolder(SpecialFolder::AppData), user.replace(QLatin1Char('~'), home));
    }

    void programDirectory()
    {
        const QString dir = ProgramDirectory();
        QCOMPARE(dir, QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).absolutePath());
        QVERIFY(QFileInfo::exists(dir + QLatin1Char('/') + QFileInfo(QCoreApplication::applicationFilePath()).fileName()));
        QVERIFY(!dir.endsWith(QLatin1Char('/')));
    }

    void runtimeDirectoryFromXdg()
    {
        qputenv("XDG_RUNTIME_DIR", "/run/user/4711/");
        QCOMPARE(RuntimeDirectory(), QStringLiteral("/run/user/4711"));
        qunsetenv("XDG_RUNTIME_DIR");
    }

    // The directory below a shared parent is used only when it is this user's and closed to others.
    void privateRuntimeDirectory_data()
    {
        QTest::addColumn<QString>("prepared"); // what is at <parent>/velmora-<uid> beforehand
        QTest::addColumn<bool>("used");
        QTest::newRow("nothing yet") << "none" << true;
        QTest::newRow("own private directory") << "private" << true;
        QTest::newRow("open to others") << "open" << false;
        QTest::newRow("owned by another user") << "foreign" << false;
        QTest::newRow("symbolic link") << "link" << false;
        QTest::newRow("plain file") << "file" << false;
    }
    void privateRuntimeDirectory()
    {
        QFETCH(QString, prepared);
        QFETCH(bool, used);
        QTemporaryDir parent;
        QVERIFY(parent.isValid());
        const QString expected = parent.path() + QStringLiteral("/velmora-%1").arg(::geteuid());
        const QByteArray native = QFile::encodeName(expected);
        if (prepared == QLatin1String("private") || prepared == QLatin1String("open") ||
            prepared == QLatin1String("foreign"))
            QCOMPARE(::mkdir(native.constData(), prepared == QLatin1String("open") ? 0777 : 0700), 0);
        if (prepared == QLatin1String("open"))
            QCOMPARE(::chmod(native.constData(), 0777), 0);
        if (prepared == QLatin1String("foreign")) {
            if (::geteuid() != 0)
                QSKIP("making a directory of another user needs root");
            QCOMPARE(::chown(native.constData(), 65534, 65534), 0);
        }
        if (prepared == QLatin1String("link")) {
            QVERIFY(QDir().mkpath(parent.filePath(QStringLiteral("elsewhere"))));
            QCOMPARE(::chmod(QFile::encodeName(parent.filePath(QStringLiteral("elsewhere"))).constData(), 0700), 0);
            QVERIFY(QFile::link(parent.filePath(QStringLiteral("elsewhere")), expected));
        }
        if (prepared == QLatin1String("file")) {
            QFile f(expected);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }

        const QString dir = PrivateRuntimeDirectory(parent.path());
        QVERIFY(!dir.isEmpty());
        QCOMPARE(dir == expected, used);
        QVERIFY(QFileInfo(dir).isDir());
        QVERIFY(!QFileInfo(dir).isSymLink());
        QCOMPARE(modeOf(dir) & 0777, mode_t(0700));
        QCOMPARE(QFileInfo(dir).ownerId(), uint(::geteuid()));
        // Every caller of one process meets the same directory.
        QCOMPARE(PrivateRuntimeDirectory(parent.path()), dir);
    }
};

QTEST_GUILESS_MAIN(TestFolders)
#include "tst_folders.moc"
