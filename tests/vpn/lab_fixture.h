// A private lab instance for the VPN tests, and the client side inside its pc namespace: the
// test binary builds the lab, re-runs itself under "ip netns exec <lab>-pc" and removes the lab
// afterwards. Inside, a real OpenVPN launcher runs for the test with a data directory of its own.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace LabFixture {

// In the outer run: builds the lab, runs this binary in the lab's pc namespace with the same
// arguments, removes the lab and returns the inner run's exit code. In the inner run: returns -1
// and the caller runs its tests. A machine that cannot create namespaces skips (exit code 0
// with a message) instead.
int RunInLab(int argc, char **argv, const char *tag);

QString Prefix();                                               // the lab instance of this run
QString LabRunDirectory();                                      // /run/velmora-lab/<prefix>
int Labctl(const QStringList &args, QString *output = nullptr); // exit code

// The client's world: data directory with ovpn/config holding the lab's client configuration,
// the launcher listening on its own socket, GlobalSettings pointing at the lab server.
class ClientWorld
{
public:
    bool setUp(QString *why);
    void tearDown();
    QString dataDirectory() const { return m_data; }
    QString configDirectory() const { return m_data + QStringLiteral("/ovpn/config"); }
    // The technician's own state folder (XDG_STATE_HOME), named but not made.
    QString stateDirectory() const { return m_dir.path() + QStringLiteral("/xdg-state"); }
    // Resets GlobalSettings to the lab: server 198.18.0.1, port index 2, no proxy.
    void resetSettings() const;

private:
    QTemporaryDir m_dir;
    QString m_data;
    QProcess m_launcher;
};

} // namespace LabFixture
