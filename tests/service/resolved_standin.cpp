// A stand-in of systemd-resolved for the service's tests: it owns org.freedesktop.resolve1 on the
// bus at the address given as its argument and answers the three Manager methods the service
// calls the way resolved does — SetLinkDNS(ia(iay)), SetLinkDomains(ia(sb)), RevertLink(i), with
// resolved's checks (the link must exist in this network namespace, the caller must be root,
// address sizes must match their family) — and records every call it takes on stdout:
//   ready
//   SetLinkDNS <device> <address>,…        SetLinkDomains <device> <domain>,… (~domain: routing only)
//   RevertLink <device>                    refused <method>: <error name>
// A domain named "refuse.example" makes SetLinkDomains fail as resolved fails a call it cannot
// carry out, so the tests see the service's answer to a refusal.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <arpa/inet.h>
#include <cstdio>
#include <net/if.h>

namespace {
void say(const QString &text)
{
    std::printf("%s\n", text.toLocal8Bit().constData());
    std::fflush(stdout);
}

class Resolve1 : public QDBusVirtualObject
{
public:
    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        const QString method = message.member();
        const auto refuse = [&](const QString &name, const QString &text) {
            say(QStringLiteral("refused %1: %2").arg(method, name));
            connection.send(message.createErrorReply(name, text));
            return true;
        };
        if (message.interface() != QLatin1String("org.freedesktop.resolve1.Manager"))
            return refuse(QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"), message.interface());
        const QString signature = method == QLatin1String("SetLinkDNS")       ? QStringLiteral("ia(iay)")
                                  : method == QLatin1String("SetLinkDomains") ? QStringLiteral("ia(sb)")
                                  : method == QLatin1String("RevertLink")     ? QStringLiteral("i")
                                                                              : QString();
        if (signature.isEmpty())
            return refuse(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), method);
        if (message.signature() != signature)
            return refuse(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"), message.signature());
        const auto uid = connection.interface()->serviceUid(message.service());
        if (!uid.isValid() || uid.value() != 0)
            return refuse(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                          QStringLiteral("not root"));
        const int index = message.arguments().at(0).toInt();
        char name[IF_NAMESIZE] = {};
        if (index <= 0 || !::if_indextoname(unsigned(index), name))
            return refuse(QStringLiteral("org.freedesktop.resolve1.NoSuchLink"),
                          QStringLiteral("Link %1 not known").arg(index));
        const QString device = QString::fromLocal8Bit(name);
        QStringList items;
        if (method == QLatin1String("SetLinkDNS")) {
            const QDBusArgument arg = message.arguments().at(1).value<QDBusArgument>();
            arg.beginArray();
            while (!arg.atEnd()) {
                qint32 family = 0;
                QByteArray address;
                arg.beginStructure();
                arg >> family >> address;
                arg.endStructure();
                char text[INET6_ADDRSTRLEN] = {};
                const bool fits = (family == AF_INET && address.size() == 4) ||
                                  (family == AF_INET6 && address.size() == 16);
                if (!fits || !::inet_ntop(family, address.constData(), text, sizeof text))
                    return refuse(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                  QStringLiteral("Invalid DNS server address"));
                items << QString::fromLatin1(text);
            }
            arg.endArray();
        } else if (method == QLatin1String("SetLinkDomains")) {
            const QDBusArgument arg = message.arguments().at(1).value<QDBusArgument>();
            arg.beginArray();
            while (!arg.atEnd()) {
                QString domain;
                bool routingOnly = false;
                arg.beginStructure();
                arg >> domain >> routingOnly;
                arg.endStructure();
                if (domain == QLatin1String("refuse.example"))
                    return refuse(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                  QStringLiteral("told to refuse"));
                items << (routingOnly ? QStringLiteral("~") : QString()) + domain;
            }
            arg.endArray();
        }
        say(QStringLiteral("%1 %2 %3").arg(method, device, items.join(u',')).trimmed());
        connection.send(message.createReply());
        return true;
    }
};
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        say(QStringLiteral("usage: velmora_resolved_standin BUS-ADDRESS"));
        return 2;
    }
    QDBusConnection bus =
        QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), QStringLiteral("bus"));
    Resolve1 resolve1;
    if (!bus.isConnected() ||
        !bus.registerVirtualObject(QStringLiteral("/org/freedesktop/resolve1"), &resolve1) ||
        !bus.registerService(QStringLiteral("org.freedesktop.resolve1"))) {
        say(QStringLiteral("error ") + bus.lastError().message());
        return 1;
    }
    say(QStringLiteral("ready"));
    return app.exec();
}
