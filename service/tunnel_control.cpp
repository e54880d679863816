/*
 * Decides whether a caller may control the tunnel and answers through a callback, which may run
 * before check() returns or later from the event loop. Root, the service's own account and the
 * anyAccount mode are settled on the spot. Otherwise polkit is asked over the system bus, and
 * logind's view of the caller's session stands in when polkit is absent. A question that gets no
 * usable answer ends in a refusal. Pending calls belong to the object, so destroying it drops open
 * questions without calling back.
 */
#include "tunnel_control.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QFile>

#include <cstdio>
#include <unistd.h>

namespace kavro::polkit {

// The polkit subject ("unix-process", {pid, start-time, uid}): the start time pins the pid,
// so a process that exits and whose pid is reused is never taken for the caller.
struct Subject {
    // Member order is wire order: the operators below write and read the structure as (sa{sv}).
    QString kind;
    QVariantMap details;
};

} // namespace kavro::polkit

Q_DECLARE_METATYPE(kavro::polkit::Subject)

namespace kavro {

namespace polkit {

QDBusArgument& operator<<(QDBusArgument& arg, const Subject& s) {
    arg.beginStructure();
    arg << s.kind << s.details;
    arg.endStructure();
    return arg;
}

// Registering the type with QtDBus takes both directions, although the call itself only writes it.
const QDBusArgument& operator>>(const QDBusArgument& arg, Subject& s) {
    arg.beginStructure();
    arg >> s.kind >> s.details;
    arg.endStructure();
    return arg;
}

} // namespace polkit

namespace {

using polkit::Subject;

// Interaction may mean a password typed on the caller's desktop: it may take a while.
constexpr int kPolkitTimeoutMs = 120 * 1000;
// Holds for each of the two logind calls by itself, so the pair may take up to 10 seconds.
constexpr int kLogindTimeoutMs = 5000;

// Field 22 of /proc/<pid>/stat, after the command name (which may hold spaces and parens).
quint64 startTime(std::int64_t pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    // The last paren ends the name: in "7 (a) b) S 1" a search from the front would stop inside
    // it.
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return 0;
    // Skipping the paren and the space puts field 3 at index 0, hence index 22 - 3 = 19 below.
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    // Fields after the name start at 3 (state); the start time is field 22.
    return fields.size() > 19 ? fields[19].toULongLong() : 0;
}

// Tells a polkit that is absent, which hands the question to logind, from one that answered with
// an error, which refuses. A call that runs out of time counts as the second kind.
bool noPolkit(const QDBusError& error) {
    return error.type() == QDBusError::ServiceUnknown || error.type() == QDBusError::NoServer ||
           error.type() == QDBusError::Disconnected ||
           error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

} // namespace

TunnelControl::TunnelControl(Mode mode, QObject* parent) : QObject(parent), _mode(mode) {
    // Both types travel inside a QVariant, which QtDBus can marshal only once they are registered,
    // so this has to come before the first check().
    qDBusRegisterMetaType<Subject>();
    qDBusRegisterMetaType<QMap<QString, QString>>();
}

void TunnelControl::check(const Caller& caller, std::function<void(bool allowed)> done) {
    if (caller.isRoot() || caller.uid == ::geteuid() || _mode == Mode::anyAccount) {
        done(true);
        return;
    }
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        askLogind(caller, std::move(done));
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.PolicyKit1"),
                                       QStringLiteral("/org/freedesktop/PolicyKit1/Authority"),
                                       QStringLiteral("org.freedesktop.PolicyKit1.Authority"),
                                       QStringLiteral("CheckAuthorization"));
    // polkit reads these details by their D-Bus types, u for the pid, t for the start time and i
    // for the uid, hence the exact integer widths.
    Subject subject{QStringLiteral("unix-process"),
                    {{QStringLiteral("pid"), QVariant::fromValue(quint32(caller.pid))},
                     {QStringLiteral("start-time"), QVariant::fromValue(startTime(caller.pid))},
                     {QStringLiteral("uid"), QVariant::fromValue(qint32(caller.uid))}}};
    constexpr quint32 kAllowUserInteraction = 1;
    // The arguments must add up to (sa{sv})sa{ss}us. Even the empty details map therefore goes as
    // a QMap of strings; a QVariantMap would be sent as a{sv}.
    call << QVariant::fromValue(subject) << QString::fromLatin1(kAction)
         << QVariant::fromValue(QMap<QString, QString>()) << kAllowUserInteraction << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kPolkitTimeoutMs), this);
    // check() has returned by the time this runs, so the handler keeps its own copy of the caller
    // and the callback. It is mutable so that it can move the callback on to askLogind().
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, caller, done = std::move(done)](QDBusPendingCallWatcher* w) mutable {
                w->deleteLater();
                const QDBusMessage reply = w->reply();
                if (reply.type() == QDBusMessage::ErrorMessage) {
                    if (noPolkit(w->error())) {
                        askLogind(caller, std::move(done));
                        return;
                    }
                    std::fprintf(stderr, "kavrovpn-service: polkit refused the question: %s\n",
                                 qPrintable(w->error().message()));
                    std::fflush(stderr);
                    done(false);
                    return;
                }
                // (bba{ss}): authorized, challenge, details.
                const QList<QVariant> args = reply.arguments();
                // Stays false when the reply carries no arguments. A challenge without
                // authorization is a refusal too.
                bool authorized = false;
                if (!args.isEmpty()) {
                    const QDBusArgument result = args.front().value<QDBusArgument>();
                    result.beginStructure();
                    result >> authorized;
                    result.endStructure();
                }
                done(authorized);
            });
}

void TunnelControl::askLogind(const Caller& caller, std::function<void(bool)> done) {
    // Printed once per object, however many checks end up here.
    if (!_toldNoPolkit) {
        _toldNoPolkit = true;
        std::fprintf(stderr, "kavrovpn-service: polkit is not available; the tunnel is controlled "
                             "by root and the user of the active local session only\n");
        std::fflush(stderr);
    }
    QDBusConnection bus = QDBusConnection::systemBus();
    // check() also comes here when the bus is not connected, and this is where that case is
    // refused.
    if (!bus.isConnected()) {
        done(false);
        return;
    }
    // The caller's session, then whether it is active and local: each answer comes back on the
    // event loop, so a slow logind holds up only this request.
    const QString login1 = QStringLiteral("org.freedesktop.login1");
    QDBusMessage bySession = QDBusMessage::createMethodCall(
        login1, QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("GetSessionByPID"));
    bySession << quint32(caller.pid);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(bySession, kLogindTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, bus, login1, done = std::move(done)](QDBusPendingCallWatcher* w) mutable {
                w->deleteLater();
                const QDBusMessage session = w->reply();
                // A process outside any login session, such as a system service, gets an error
                // from logind and is refused.
                if (session.type() != QDBusMessage::ReplyMessage || session.arguments().isEmpty()) {
                    done(false);
                    return;
                }
                const QString path = session.arguments().front().value<QDBusObjectPath>().path();
                QDBusMessage getAll = QDBusMessage::createMethodCall(
                    login1, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                    QStringLiteral("GetAll"));
                // GetAll brings both properties in one answer, so they describe the same moment.
                getAll << QStringLiteral("org.freedesktop.login1.Session");
                auto* next =
                    new QDBusPendingCallWatcher(bus.asyncCall(getAll, kLogindTimeoutMs), this);
                connect(next, &QDBusPendingCallWatcher::finished, this,
                        [done = std::move(done)](QDBusPendingCallWatcher* p) {
                            p->deleteLater();
                            const QDBusPendingReply<QVariantMap> props = *p;
                            if (props.isError()) {
                                done(false);
                                return;
                            }
                            const QVariantMap map = props.value();
                            // A remote login has Active and Remote both true and is refused. A
                            // property missing from the map reads as false, so an empty map
                            // refuses as well.
                            done(map.value(QStringLiteral("Active")).toBool() &&
                                 !map.value(QStringLiteral("Remote")).toBool());
                        });
            });
}

} // namespace kavro
