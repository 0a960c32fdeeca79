// The PC's serial ports under their COMn names. Linux serial devices get a stable COM number;
// see serial_ports.cpp for the naming rule.
#pragma once

#include <QString>
#include <QStringList>

struct SerialPortName {
    QString comName; // "COM3"
    QString device;  // "/dev/ttyS2"
};

// Every serial port of the PC, COM names unique, sorted by number. The sysfs root
// (normally "/sys/class/tty") is injectable for tests.
QList<SerialPortName> ListSerialPorts(const QString &sysClassTty = QString());
// Just the names ("COM1", "COM3", ...).
QStringList SerialPortNames(const QString &sysClassTty = QString());
// The COM number of a kernel tty name ("ttyS0" -> 1, "ttyUSB2" -> 103), 0 for a name outside
// the naming rule. It says nothing about whether the port exists.
int SerialPortNumber(const QString &ttyName);
