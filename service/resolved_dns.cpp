/*
 * Sets and clears a network link's DNS servers by sending messages to systemd-resolved over the
 * system bus. `apply` builds two calls, one for servers and one for domains, from small structs
 * that the stream operators turn into D-Bus structures. Qt must know those operators before a list
 * is sent, which `registerTypes` sees to on first use. A true result from `apply` means that the
 * calls were handed to the bus, not that resolved accepted them.
 */
#include "resolved_dns.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QList>
#include <cstdio>
#include <sys/socket.h>

namespace kavro {

namespace {

// Travels as the D-Bus structure (iay): the address family number, then the raw address bytes. The
// order in the operators below fixes that signature, so members can't be reordered there without
// breaking the call.
struct DnsServer {
    qint32 family = 0;
    QByteArray address;
};

struct DnsDomain {
    QString name;
    bool routingOnly = false;
};

} // namespace

} // namespace kavro

// The macro specialises a Qt template, so it has to stand at global scope and ahead of the first
// use of these types in a QVariant.
Q_DECLARE_METATYPE(kavro::DnsServer)
Q_DECLARE_METATYPE(kavro::DnsDomain)

namespace kavro {

namespace {

QDBusArgument& operator<<(QDBusArgument& arg, const DnsServer& s) {
    arg.beginStructure();
    arg << s.family << s.address;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, DnsServer& s) {
    arg.beginStructure();
    arg >> s.family >> s.address;
    arg.endStructure();
    return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const DnsDomain& d) {
    arg.beginStructure();
    arg << d.name << d.routingOnly;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, DnsDomain& d) {
    arg.beginStructure();
    arg >> d.name >> d.routingOnly;
    arg.endStructure();
    return arg;
}

const char* const kService = "org.freedesktop.resolve1";

QDBusMessage managerCall(const char* method) {
    return QDBusMessage::createMethodCall(
        QLatin1String(kService), QStringLiteral("/org/freedesktop/resolve1"),
        QStringLiteral("org.freedesktop.resolve1.Manager"), QLatin1String(method));
}

// Logs a refusal once the answer comes.
void callLogged(const QDBusMessage& msg) {
    QDBusConnection bus = QDBusConnection::systemBus();
    // The watcher has no parent and deletes itself in the handler. Its signal is delivered through
    // the event loop, so the calling thread must run one for a refusal to be logged.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(msg));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [method = msg.member()](QDBusPendingCallWatcher* w) {
                         QDBusPendingReply<> reply = *w;
                         if (reply.isError())
                             std::fprintf(stderr, "kavrovpn-service: wg: resolved %s: %s\n",
                                          qPrintable(method), qPrintable(reply.error().message()));
                         w->deleteLater();
                     });
}

void registerTypes() {
    static const bool done = [] {
        qDBusRegisterMetaType<DnsServer>();
        qDBusRegisterMetaType<QList<DnsServer>>();
        qDBusRegisterMetaType<DnsDomain>();
        qDBusRegisterMetaType<QList<DnsDomain>>();
        return true;
    }();
    (void)done;
}

} // namespace

namespace resolveddns {

bool apply(int ifindex, const std::vector<IpPrefix>& servers, bool allDomains, QString* why) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected() || !bus.interface() ||
        !bus.interface()->isServiceRegistered(QLatin1String(kService))) {
        *why = QStringLiteral("systemd-resolved is not running");
        return false;
    }
    registerTypes();
    QList<DnsServer> list;
    for (const auto& s : servers) {
        list.append(DnsServer{
            s.isV4() ? AF_INET : AF_INET6,
            QByteArray(reinterpret_cast<const char*>(s.bytes.data()), s.addressLength())});
    }
    QDBusMessage setDns = managerCall("SetLinkDNS");
    setDns << qint32(ifindex) << QVariant::fromValue(list);
    callLogged(setDns);
    // The routing-only root domain sends every lookup to this link's servers.
    QList<DnsDomain> domains;
    // Without `allDomains` an empty list is still sent, which clears domains that an earlier call
    // set on the link.
    if (allDomains)
        domains.append(DnsDomain{QStringLiteral("."), true});
    QDBusMessage setDomains = managerCall("SetLinkDomains");
    setDomains << qint32(ifindex) << QVariant::fromValue(domains);
    callLogged(setDomains);
    return true;
}

void revert(int ifindex) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return;
    QDBusMessage msg = managerCall("RevertLink");
    msg << qint32(ifindex);
    // A resolved that is not running has no link settings to take back, so the bus is told not to
    // start it for this call.
    msg.setAutoStartService(false);
    bus.send(msg);
}

} // namespace resolveddns

} // namespace kavro
