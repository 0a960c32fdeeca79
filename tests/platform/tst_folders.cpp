// Program, data and runtime folders, and the installed path turned into a relative path.
#include "platform/folders/folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

// Checks the folder functions by setting environment variables or preparing an entry on disk, then
// comparing the returned path and, where a folder is made, its type, owner and mode bits.
// Data-driven slots take their rows from the slot of the same name ending in _data. The
// environment belongs to the whole process and some slots leave variables set, so a slot sets or
// clears the ones it is about before it calls the tested function. Slots that prepare directories
// use a temporary directory of their own for each row, so no row meets the remains of another.
// Rows that need a foreign owner are skipped without root.
class TestFolders : public QObject
{
    Q_OBJECT

private:
    // Only supplies the HOME path in specialFolders, which compares path strings and does not
    // create the folder itself.
    QTemporaryDir m_dir;

    static mode_t modeOf(const QString &path)
    {
        // lstat reports a link itself, not its target, so a link cannot pass for the private
        // directory behind it. The mask keeps the permission, set-id and sticky bits and drops the
        // file type. On failure mode_t(-1) has all bits set, which after masking equals none of
        // the expected modes.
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
        // Empty parts between separators vanish, however many separators stand in a row.
        QTest::newRow("doubled separators") << "\\\\Brakstad\\\\\\Velmora" << "Brakstad/Velmora";
        QTest::newRow("forward slashes") << "/Brakstad/Velmora" << "Brakstad/Velmora";
        QTest::newRow("blanks kept") << "\\Brakstad\\My Velmora" << "Brakstad/My Velmora";
        // A ".." part is dropped, so the result cannot climb above the folder it is later appended
        // to.
        QTest::newRow("climbing out") << "\\..\\..\\etc" << "etc";
        // The ".." does not cancel the part before it: "Brakstad" stays, unlike in ordinary path
        // resolution.
        QTest::newRow("climbing inside") << "\\Brakstad\\..\\Velmora" << "Brakstad/Velmora";
        QTest::newRow("dot parts") << ".\\Brakstad\\.\\Velmora" << "Brakstad/Velmora";
        QTest::newRow("only dots") << "\\..\\." << "";
        QTest::newRow("empty") << "" << "";
        // Only parts that are exactly "." or ".." are dropped; "a..b" and "..." are ordinary names
        // and stay.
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
        // The test sets the variables to empty strings here, so an empty value has to count as not
        // set.
        QTest::newRow("defaults") << "" << "" << "/var/lib" << "~/.local/share";
        QTest::newRow("overrides") << "/srv/common/" << "/data/user/" << "/srv/common" << "/data/user";
        // The XDG base directory rules demand absolute paths, so "share" is ignored and the
        // default below HOME applies.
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
        // replace() changes the fetched copy in place: "~/.local/share" becomes
        // "<home>/.local/share", while "/data/user" has no "~" and stays as it is.
        QCOMPARE(GetSpecialFolder(SpecialFolder::AppData), user.replace(QLatin1Char('~'), home));
    }

    void programDirectory()
    {
        const QString dir = ProgramDirectory();
        // The kernel's own link to the running binary gives the expected folder, independent of
        // how the program was started or of the current directory.
        QCOMPARE(dir, QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).absolutePath());
        QVERIFY(QFileInfo::exists(dir + QLatin1Char('/') + QFileInfo(QCoreApplication::applicationFilePath()).fileName()));
        QVERIFY(!dir.endsWith(QLatin1Char('/')));
    }

    void runtimeDirectoryFromXdg()
    {
        qputenv("XDG_RUNTIME_DIR", "/run/user/4711/");
        QCOMPARE(RuntimeDirectory(), QStringLiteral("/run/user/4711"));
        // Cleared so that the slots after this one do not run with the made-up runtime folder.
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
        // The name carries the effective user id, so users sharing one parent get separate
        // directories: id 1000 expects "<parent>/velmora-1000".
        const QString expected = parent.path() + QStringLiteral("/velmora-%1").arg(::geteuid());
        const QByteArray native = QFile::encodeName(expected);
        if (prepared == QLatin1String("private") || prepared == QLatin1String("open") ||
            prepared == QLatin1String("foreign"))
            QCOMPARE(::mkdir(native.constData(), prepared == QLatin1String("open") ? 0777 : 0700), 0);
        // mkdir's mode is reduced by the umask (0777 under 022 becomes 0755), so chmod sets the
        // open mode exactly.
        if (prepared == QLatin1String("open"))
            QCOMPARE(::chmod(native.constData(), 0777), 0);
        if (prepared == QLatin1String("foreign")) {
            if (::geteuid() != 0)
                QSKIP("making a directory of another user needs root");
            // As root our own id is 0, so this directory is private by its mode and wrong only by
            // its owner.
            QCOMPARE(::chown(native.constData(), 65534, 65534), 0);
        }
        if (prepared == QLatin1String("link")) {
            QVERIFY(QDir().mkpath(parent.filePath(QStringLiteral("elsewhere"))));
            // The link's target is our own and has mode 0700, so the link itself is the only
            // ground for refusing it.
            QCOMPARE(::chmod(QFile::encodeName(parent.filePath(QStringLiteral("elsewhere"))).constData(), 0700), 0);
            QVERIFY(QFile::link(parent.filePath(QStringLiteral("elsewhere")), expected));
        }
        if (prepared == QLatin1String("file")) {
            QFile f(expected);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }

        const QString dir = PrivateRuntimeDirectory(parent.path());
        // A refused entry must not end in an empty result: another directory comes back, and the
        // checks below hold for it just as for the expected one.
        QVERIFY(!dir.isEmpty());
        QCOMPARE(dir == expected, used);
        QVERIFY(QFileInfo(dir).isDir());
        QVERIFY(!QFileInfo(dir).isSymLink());
        QCOMPARE(modeOf(dir) & 0777, mode_t(0700));
        QCOMPARE(QFileInfo(dir).ownerId(), uint(::geteuid()));
        // Every caller of one process meets the same directory.
        QCOMPARE(PrivateRuntimeDirectory(parent.path()), dir);
    }

    // The technician's own folders below XDG state and cache: made 0700, an own one closed to
    // others, never a link or another user's folder.
    void privateUserDirectory_data()
    {
        QTest::addColumn<int>("folder"); // UserFolder
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("fallback");
        QTest::addColumn<QString>("prepared"); // what is at <base>/velmora beforehand
        QTest::addColumn<bool>("used");
        // Each of the two folder kinds gets the same five rows. The kind travels as an int and is
        // cast back to UserFolder in the test.
        for (const auto &[folder, variable, fallback] :
             {std::tuple{int(UserFolder::State), QStringLiteral("XDG_STATE_HOME"), QStringLiteral(".local/state")},
              std::tuple{int(UserFolder::Cache), QStringLiteral("XDG_CACHE_HOME"), QStringLiteral(".cache")}}) {
            const QByteArray name = variable.toLatin1();
            QTest::addRow("%s: nothing yet", name.constData()) << folder << variable << fallback << "none" << true;
            // The empty variable name tells the test to leave both XDG variables unset and to
            // expect the folder below HOME.
            QTest::addRow("%s: not set, below HOME", name.constData()) << folder << QString() << fallback << "none" << true;
            // Unlike the runtime directory, an own folder with too wide a mode is accepted here
            // and narrowed to 0700.
            QTest::addRow("%s: own folder open to others", name.constData()) << folder << variable << fallback << "open" << true;
            QTest::addRow("%s: symbolic link", name.constData()) << folder << variable << fallback << "link" << false;
            QTest::addRow("%s: another user's folder", name.constData()) << folder << variable << fallback << "foreign" << false;
        }
    }
    void privateUserDirectory()
    {
        QFETCH(int, folder);
        QFETCH(QString, variable);
        QFETCH(QString, fallback);
        QFETCH(QString, prepared);
        QFETCH(bool, used);
        QTemporaryDir dir;
        const QString home = dir.filePath(QStringLiteral("home"));
        // For the state folder this is "<dir>/xdg" with the variable set and
        // "<dir>/home/.local/state" without it.
        const QString base = variable.isEmpty() ? home + QLatin1Char('/') + fallback : dir.filePath(QStringLiteral("xdg"));
        qputenv("HOME", home.toLocal8Bit());
        // Both are cleared first, so that neither the session's own values nor an earlier row's
        // decide where the folder goes.
        qunsetenv("XDG_STATE_HOME");
        qunsetenv("XDG_CACHE_HOME");
        if (!variable.isEmpty())
            qputenv(variable.toLatin1().constData(), base.toLocal8Bit());
        const QString expected = base + QStringLiteral("/velmora");
        const QByteArray native = QFile::encodeName(expected);
        if (prepared == QLatin1String("open") || prepared == QLatin1String("foreign")) {
            QVERIFY(QDir().mkpath(expected));
            QCOMPARE(::chmod(native.constData(), 0755), 0);
        }
        if (prepared == QLatin1String("foreign")) {
            if (::geteuid() != 0)
                QSKIP("making a directory of another user needs root");
            QCOMPARE(::chown(native.constData(), 65534, 65534), 0);
        }
        if (prepared == QLatin1String("link")) {
            QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("elsewhere"))));
            // The parent must exist before a link can be placed in it; in the "none" rows it is
            // missing and the tested function has to create it.
            QVERIFY(QDir().mkpath(base));
            QVERIFY(QFile::link(dir.filePath(QStringLiteral("elsewhere")), expected));
        }
        const QString got = PrivateUserDirectory(UserFolder(folder));
        // A refused folder gives an empty string; there is no substitute directory as in the
        // runtime case.
        QCOMPARE(got, used ? expected : QString());
        QCOMPARE(PrivateUserDirectory(UserFolder(folder), QStringLiteral("ovpn/log")).isEmpty(), !used);
        if (used) {
            QCOMPARE(modeOf(got) & 07777, mode_t(0700));
            QCOMPARE(modeOf(got + QStringLiteral("/ovpn")) & 07777, mode_t(0700));
            QCOMPARE(modeOf(got + QStringLiteral("/ovpn/log")) & 07777, mode_t(0700));
        }
        qunsetenv(variable.toLatin1().constData());
    }

    // Folders below the data directory: the group's and sticky below a shared folder, private
    // below any other; the umask takes nothing of that.
    void dataFolder_data()
    {
        QTest::addColumn<int>("parentMode");
        QTest::addColumn<int>("childMode");
        // 03770 is set-group-id (02000) plus sticky (01000) plus full access for owner and group.
        QTest::newRow("shared data folder (all users)") << 03770 << 03770;
        // Set-group-id with group write is enough to count as shared; the children get the sticky
        // bit even though the parent lacks it.
        QTest::newRow("shared without the sticky bit") << 02770 << 03770;
        QTest::newRow("private data folder (one user)") << 0700 << 0700;
        // The group cannot write to the parent, so the set-group-id bit alone does not make it
        // shared and the children are private.
        QTest::newRow("set-group-id but not group-writable") << 02750 << 0700;
    }
    void dataFolder()
    {
        QFETCH(int, parentMode);
        QFETCH(int, childMode);
        QTemporaryDir dir;
        const QString data = dir.filePath(QStringLiteral("data"));
        QCOMPARE(::mkdir(QFile::encodeName(data).constData(), 0700), 0);
        QCOMPARE(::chmod(QFile::encodeName(data).constData(), mode_t(parentMode)), 0);
        // A umask of 077 would cut 0770 down to 0700, so the expected modes show that they were
        // set explicitly. It is restored before the first check, because a failing QVERIFY leaves
        // the function at once.
        const mode_t before = ::umask(077);
        const bool made = MakeDataFolder(data + QStringLiteral("/ovpn/config"));
        ::umask(before);
        QVERIFY(made);
        // Two missing levels are made by one call, and both must carry the mode, not just the
        // last.
        QCOMPARE(modeOf(data + QStringLiteral("/ovpn")) & 07777, mode_t(childMode));
        QCOMPARE(modeOf(data + QStringLiteral("/ovpn/config")) & 07777, mode_t(childMode));
        // A link where the folder should be is not taken for it.
        QVERIFY(QFile::link(dir.path(), data + QStringLiteral("/linked")));
        // The link leads to an existing directory, so a check that followed links would accept it.
        QVERIFY(!MakeDataFolder(data + QStringLiteral("/linked")));
    }
};

QTEST_GUILESS_MAIN(TestFolders)
#include "tst_folders.moc"
