// Where OpenVPN's management interface listens: the client's private runtime directory (made
// 0700, refused when others may enter it or it is not this user's), and the property it exists
// for: another local user can neither connect to the socket nor put one of their own there.
#include "client/vpn/management_socket.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The usual IDs of nobody on Linux. The number also stands as text in the "another user's" row of
// directoryRule_data(), so the two must be changed together.
constexpr uid_t NobodyUid = 65534;
constexpr gid_t NobodyGid = 65534;

// Uses lstat, so a symbolic link is described itself and not its target. A path that does not
// exist gives 0, which lets directoryRule() compare before and after even when nothing is there.
unsigned modeOf(const QString &path)
{
    struct stat st {
    };
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// Leaves behind what a killed server would: bind() creates the socket file, and closing the
// descriptor does not remove it.
bool bindStaleSocket(const QString &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has to fit into sun_path, 108 bytes on Linux, as a longer one would be cut.
    qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return bound;
}

// What a process of uid/gid nobody meets at `connectPath` (connect) and `bindPath` (bind of a
// socket of its own): the errno of each, 0 for success; {-1, -1} when the child could not run.
struct OtherUserResult {
    // -1 is no errno, so a child that never got to try is confused neither with success (0) nor
    // with a refusal (EACCES).
    int connectErrno = -1;
    int bindErrno = -1;
};
// Forks a child that gives up root, tries both calls and sends the two results back through a
// pipe. It has to be called as root, since the IDs cannot be changed otherwise.
OtherUserResult tryAsNobody(const QString &connectPath, const QString &bindPath)
{
    sockaddr_un target{}, own{};
    target.sun_family = own.sun_family = AF_UNIX;
    // Both addresses are filled in before the fork, so the child needs nothing but system calls.
    qstrncpy(target.sun_path, QFile::encodeName(connectPath).constData(), sizeof target.sun_path);
    qstrncpy(own.sun_path, QFile::encodeName(bindPath).constData(), sizeof own.sun_path);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        int result[2] = {-1, -1};
        // The order matters: once setuid() has given up root, the groups can no longer be changed.
        // If a step fails, nothing is tried and the results stay at -1.
        if (::setgroups(0, nullptr) == 0 && ::setgid(NobodyGid) == 0 && ::setuid(NobodyUid) == 0 &&
            ::getuid() == NobodyUid) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            // errno is stored before close() can overwrite it.
            result[0] = ::connect(fd, reinterpret_cast<sockaddr *>(&target), sizeof target) == 0 ? 0 : errno;
            ::close(fd);
            // A new socket, because the first may be connected by now.
            fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            result[1] = ::bind(fd, reinterpret_cast<sockaddr *>(&own), sizeof own) == 0 ? 0 : errno;
            ::close(fd);
        }
        (void)!::write(report[1], result, sizeof result);
        ::_exit(0);
    }
    ::close(report[1]);
    // The parent has closed its own write end by now, so if the child dies without writing, read()
    // returns at end of file and does not block; the -1 values then remain.
    int result[2] = {-1, -1};
    if (child > 0) {
        (void)!::read(report[0], result, sizeof result);
        ::waitpid(child, nullptr, 0);
    }
    ::close(report[0]);
    return {result[0], result[1]};
}

} // namespace

// The tests share nothing but m_base, which is new for each of them. What needs a second user runs
// only as root; without root those cases are skipped.
class TestManagementSocket : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void runtimeDirectoryIsBelowTheUsersOwn();
    void directoryRule_data();
    void directoryRule();
    void staleSocketIsRemovedOnlyWhenItIsThisUsersSocket();
    void anotherUserCannotReachOrTakeTheSocket();

private:
    std::unique_ptr<QTemporaryDir> m_base;
};

void TestManagementSocket::init()
{
    // Qt Test calls init() before every test and every data row. Replacing the pointer deletes the
    // previous folder, so each row starts with no velmora directory.
    m_base = std::make_unique<QTemporaryDir>();
    QVERIFY(m_base->isValid());
}

void TestManagementSocket::runtimeDirectoryIsBelowTheUsersOwn()
{
    // A null value means the variable was not set, which differs from set but empty; it is put
    // back accordingly.
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", m_base->path().toUtf8());
    const QString dir = ClientRuntimeDirectory();
    if (saved.isNull())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", saved);
    // Compared only after the environment is restored, because a failing QCOMPARE leaves the
    // function at once.
    QCOMPARE(dir, m_base->path() + QStringLiteral("/velmora"));
    QCOMPARE(ManagementSocketPath(dir), m_base->path() + QStringLiteral("/velmora/ovpn-management.sock"));
}

void TestManagementSocket::directoryRule_data()
{
    // A setup that starts with 0 is an octal mode for an existing directory; the other words
    // select a branch in directoryRule().
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("refusal"); // a part of the reason; empty: accepted
    QTest::newRow("missing: made private") << "missing"
                                           << "";
    QTest::newRow("private already") << "0700"
                                     << "";
    QTest::newRow("group may read") << "0750"
                                    << "is open to other users (mode 0750, must be 0700)";
    // The single execute bit for others is enough to be refused, since it lets them reach a name
    // inside.
    QTest::newRow("others may enter") << "0701"
                                      << "is open to other users (mode 0701";
    QTest::newRow("everyone may write") << "0777"
                                        << "is open to other users (mode 0777";
    // Closed to everybody else, but without the write bit the socket could not be created in it.
    QTest::newRow("owner cannot write") << "0500"
                                        << "is not usable by this user (mode 0500";
    QTest::newRow("another user's") << "nobody"
                                    << "belongs to user 65534";
    // The target is private and the user's own, so the link itself is the only ground for refusal.
    QTest::newRow("symbolic link to a private directory") << "symlink"
                                                          << "is a symbolic link";
    QTest::newRow("a file") << "file"
                            << "is not a directory";
    // Only the last part of the path is created, never its parent.
    QTest::newRow("parent missing") << "no parent"
                                    << "cannot create";
    QTest::newRow("socket path too long") << "long"
                                          << "is too long for a socket";
    // The path stands between double quotes in the OpenVPN command line, where a quote of its own
    // would end the argument early.
    QTest::newRow("double quote in the path") << "quote"
                                              << "cannot carry";
    QTest::newRow("no runtime directory") << "none"
                                          << "there is no runtime directory";
}

void TestManagementSocket::directoryRule()
{
    QFETCH(QString, setup);
    QFETCH(QString, refusal);
    QString dir = m_base->path() + QStringLiteral("/velmora");
    const QByteArray native = QFile::encodeName(dir);
    bool ok = true;
    if (setup.startsWith(QLatin1Char('0'))) {
        // mkdir() cuts the mode by the umask and chmod() does not, so the exact mode is set in a
        // second step. "0750" is read in base 8.
        ok = ::mkdir(native.constData(), 0700) == 0 &&
             ::chmod(native.constData(), setup.toUInt(nullptr, 8)) == 0;
    } else if (setup == QLatin1String("nobody")) {
        if (::geteuid() != 0)
            QSKIP("needs root to give a directory to another user");
        ok = ::mkdir(native.constData(), 0700) == 0 && ::chown(native.constData(), NobodyUid, NobodyGid) == 0;
    } else if (setup == QLatin1String("symlink")) {
        ok = QDir().mkdir(m_base->path() + QStringLiteral("/elsewhere")) &&
             QFile::setPermissions(m_base->path() + QStringLiteral("/elsewhere"),
                                   QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) &&
             QFile::link(m_base->path() + QStringLiteral("/elsewhere"), dir);
    } else if (setup == QLatin1String("file")) {
        QFile f(dir);
        ok = f.open(QIODevice::WriteOnly);
    } else if (setup == QLatin1String("no parent")) {
        dir = m_base->path() + QStringLiteral("/gone/velmora");
    } else if (setup == QLatin1String("long")) {
        // The long parent is never made, so the length has to be judged from the path alone. The
        // same goes for the quote below.
        dir = m_base->path() + QLatin1Char('/') + QString(120, QLatin1Char('d')) + QStringLiteral("/velmora");
    } else if (setup == QLatin1String("quote")) {
        dir = m_base->path() + QStringLiteral("/a\"b/velmora");
    } else if (setup == QLatin1String("none")) {
        dir.clear();
    }
    QVERIFY(ok);
    // 0 for the rows where nothing exists; the comparison at the end then also shows that nothing
    // was created.
    const unsigned modeBefore = modeOf(dir);
    // A permissive umask must not leak into the directory's mode.
    const mode_t savedMask = ::umask(0);
    const QString reason = PrepareManagementDirectory(dir);
    ::umask(savedMask);
    if (refusal.isEmpty()) {
        QVERIFY2(reason.isEmpty(), qPrintable(reason));
        // Exactly 0700, although the umask of 0 would have let any wider mode through.
        QCOMPARE(QString::number(modeOf(dir), 8), QStringLiteral("700"));
        QVERIFY(QFileInfo(dir).isDir());
    } else {
        QVERIFY2(reason.contains(refusal), qPrintable(reason));
        // A refused directory is reported, not quietly repaired.
        QCOMPARE(modeOf(dir), modeBefore);
    }
}

void TestManagementSocket::staleSocketIsRemovedOnlyWhenItIsThisUsersSocket()
{
    const QString socket = m_base->filePath(QStringLiteral("stale.sock"));
    QVERIFY(bindStaleSocket(socket));
    RemoveStaleManagementSocket(socket);
    QVERIFY(!QFileInfo::exists(socket));

    // An ordinary file at the socket's path must survive, as it may be somebody's data.
    const QString file = m_base->filePath(QStringLiteral("file.sock"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    RemoveStaleManagementSocket(file);
    QVERIFY(QFileInfo::exists(file));

    if (::geteuid() == 0) {
        const QString foreign = m_base->filePath(QStringLiteral("foreign.sock"));
        QVERIFY(bindStaleSocket(foreign));
        // lchown() changes the entry itself. Root could delete this socket, so its survival shows
        // that the owner was checked and not merely that the deletion was denied.
        QCOMPARE(::lchown(QFile::encodeName(foreign).constData(), NobodyUid, NobodyGid), 0);
        RemoveStaleManagementSocket(foreign);
        QVERIFY(QFileInfo::exists(foreign));
    }
}

void TestManagementSocket::anotherUserCannotReachOrTakeTheSocket()
{
    if (::geteuid() != 0)
        QSKIP("needs root to act as another user");
    // The base may be entered by anyone, as /run/user/<uid>'s parent or /tmp may: only the
    // client's own directory stands between another user and the socket.
    QCOMPARE(::chmod(QFile::encodeName(m_base->path()).constData(), 0711), 0);
    const QString dir = m_base->path() + QStringLiteral("/velmora");
    QCOMPARE(PrepareManagementDirectory(dir), QString());
    QLocalServer management;
    QVERIFY(management.listen(ManagementSocketPath(dir)));
    // OpenVPN makes its socket file open to everyone; the directory is what keeps others out.
    QVERIFY(QFile::setPermissions(ManagementSocketPath(dir), QFile::Permissions(0x7777)));

    // The same server in a directory others may enter: reachable, so the child really is
    // another user that gets as far as the directory.
    const QString open = m_base->path() + QStringLiteral("/open");
    QVERIFY(QDir().mkdir(open));
    // Binding creates a file, so nobody needs write permission on the directory as well as the
    // right to enter it.
    QCOMPARE(::chmod(QFile::encodeName(open).constData(), 0777), 0);
    QLocalServer reachable;
    QVERIFY(reachable.listen(open + QStringLiteral("/ovpn-management.sock")));
    QVERIFY(
        QFile::setPermissions(open + QStringLiteral("/ovpn-management.sock"), QFile::Permissions(0x7777)));
    // The counter-check comes first: with both results 0, a later EACCES can only come from the
    // private directory and not from a child that fails everywhere.
    const OtherUserResult control =
        tryAsNobody(open + QStringLiteral("/ovpn-management.sock"), open + QStringLiteral("/theirs.sock"));
    QCOMPARE(control.connectErrno, 0);
    QCOMPARE(control.bindErrno, 0);

    const OtherUserResult result =
        tryAsNobody(ManagementSocketPath(dir), dir + QStringLiteral("/theirs.sock"));
    // The socket file itself is open to everyone, so this refusal comes from the directory, which
    // nobody may not enter.
    QCOMPARE(result.connectErrno, EACCES);
    QCOMPARE(result.bindErrno, EACCES);
    // Looks at the disk as well, independently of what the child reported.
    QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/theirs.sock")));
    // And the socket's owner still reaches it.
    QLocalSocket own;
    own.connectToServer(ManagementSocketPath(dir));
    QVERIFY(own.waitForConnected(2000));
}

// An event loop without a GUI is enough for the local sockets.
QTEST_GUILESS_MAIN(TestManagementSocket)
#include "tst_management_socket.moc"
