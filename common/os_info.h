// The OS information: the description of the running Linux system that the client and the
// service send and show.
#pragma once

#include <QByteArray>
#include <QString>

class TOSInfo
{
public:
    // The distribution named by an os-release text: PRETTY_NAME, else NAME + " " + VERSION,
    // else NAME, else "Linux".
    static QString ParseOsRelease(const QByteArray &content);
    // The running Linux system: distribution (/etc/os-release, else /usr/lib/os-release), kernel
    // release and machine as uname reports them.
    static QString LinuxDistribution();
    static QString LinuxKernel();
    static QString LinuxMachine();
    // The OS description other parts send and show: distribution + " " + "Linux " + kernel
    // + " " + machine, e.g. "Debian GNU/Linux 12 (bookworm) Linux 6.1.0-18-amd64 x86_64".
    static QString OSDescription();
};
