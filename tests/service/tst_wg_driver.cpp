// The real tunnel driver end to end: kavrovpn-service --driver wg in a client namespace of the
// test, a wireguard-go peer in a server namespace, a veth pair between them.

#include "core/app_paths.h"
#include "core/app_settings.h"
#include "service_harness.h"
#include "support/coro.h"
#include "support/service_process.h"
#include "support/wg_lab.h"
#include "tunnel/pipe_backend.h"
#include "tunnel/vpn_controller.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QtTest>

#include <csignal>

using namespace kavro;
using namespace std::chrono_literals;
using test::Client;
using test::WgLab;

namespace {

constexpr int kUpMs = 10000;
const char* const kHandshakeTimeoutMs = "1500";

// The next "state" event whose phase is one of `phases`; earlier ones are skipped. On time-out
// a state named "timed out".
Json waitForPhase(Client& c, const QStringList& phases, int timeoutMs = kUpMs) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        Json s = c.event("state", timeoutMs - int(t.elapsed()));
        if (s.is_discarded())
            break;
        if (phases.contains(test::str(s["state"])))
            return s;
    }
    return Json{{"state", "timed out"}};
}

// Sends a command without waiting for its reply: the state events it causes come before the
// reply, and Client::call would skip them.
void send(Client& c, const std::string& cmd, const Json& args = Json::object()) {
    static int id = 1000;
    c.sendLine(QByteArray::fromStdString(Json{{"id", ++id}, {"cmd", cmd}, {"args", args}}.dump()));
}

// systemd-resolved's manager object as the service sees it on the bus: answers every call and
// writes it down ("SetLinkDNS 7 2:0a4d0001").
class FakeResolved : public QDBusVirtualObject {
public:
    QStringList calls;

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& msg, const QDBusConnection& bus) override {
        QStringList parts{msg.member()};
        for (const QVariant& v : msg.arguments()) {
            if (v.canConvert<QDBusArgument>())
                parts << entries(v.value<QDBusArgument>());
            else
                parts << v.toString();
        }
        calls << parts.join(QLatin1Char(' '));
        bus.send(msg.createReply());
        return true;
    }

private:
    // An array of (int, bytes) or (text, bool) structures.
    static QString entries(const QDBusArgument& arg) {
        QStringList out;
        arg.beginArray();
        while (!arg.atEnd()) {
            arg.beginStructure();
            QVariant first = arg.asVariant();
            QVariant second = arg.asVariant();
            arg.endStructure();
            out << first.toString() + QLatin1Char(':') +
                       (second.typeId() == QMetaType::QByteArray
                            ? QString::fromLatin1(second.toByteArray().toHex())
                            : second.toString());
        }
        arg.endArray();
        return out.join(QLatin1Char(','));
    }
};

// Lines only one of the dumps has, marked - (before) and + (after).
QByteArray changes(const QString& before, const QString& after) {
    const QStringList a = before.split(QLatin1Char('\n'));
    const QStringList b = after.split(QLatin1Char('\n'));
    QString out;
    for (const auto& line : a)
        if (!b.contains(line))
            out += QStringLiteral("- ") + line + QLatin1Char('\n');
    for (const auto& line : b)
        if (!a.contains(line))
            out += QStringLiteral("+ ") + line + QLatin1Char('\n');
    return out.toUtf8();
}

} // namespace

// The client namespace's network is as it was before.
#define VERIFY_NETWORK_RESTORED()                                                                  \
    do {                                                                                           \
        const QString now = _lab->clientNetwork();                                                 \
        QVERIFY2(now == _before, changes(_before, now).constData());                               \
    } while (false)

class TestWgDriver : public QObject {
    Q_OBJECT
    std::unique_ptr<WgLab> _lab;
    QString _before; // the client namespace's network before any service ran
    QTemporaryDir _home;

    std::unique_ptr<test::ServiceProcess> service() {
        return std::make_unique<test::ServiceProcess>(
            QStringList{"--wg-interface", _lab->clientInterface(), "--handshake-timeout-ms",
                        kHandshakeTimeoutMs, "--stats-ms", "300"},
            QStringLiteral("wg"), _lab->inClient());
    }

    // A service with one imported configuration, connected and on; the client is subscribed.
    QString bringUp(test::ServiceProcess& svc, std::unique_ptr<Client>& c,
                    const QString& conf = {}) {
        if (!svc.start())
            return {};
        c = std::make_unique<Client>(svc.socketPath());
        c->subscribe();
        const QString text = conf.isEmpty() ? _lab->clientConf() : conf;
        Json r = c->call("import_conf", {{"text", text.toStdString()}});
        QString id = test::str(r["result"]["config"]["id"]);
        send(*c, "connect", {{"config_id", id.toStdString()}});
        Json s = waitForPhase(*c, {"on", "error"});
        if (test::str(s["state"]) != QLatin1String("on")) {
            qWarning("not on: %s\n%s", s.dump().c_str(), svc.log().constData());
            return {};
        }
        return id;
    }

    QString routeDevice(const QString& address) {
        test::Ran r = _lab->client({"ip", "route", "get", address});
        static const QRegularExpression dev(QStringLiteral("\\bdev (\\S+)"));
        return dev.match(QString::fromUtf8(r.out)).captured(1);
    }

private slots:
    void initTestCase() {
        _lab = std::make_unique<WgLab>();
        QString skip, error;
        if (!_lab->setUp(&skip, &error)) {
            if (!skip.isEmpty())
                QSKIP(qPrintable(QStringLiteral("needs network namespaces: ") + skip));
            QFAIL(qPrintable(error));
        }
        _before = _lab->clientNetwork();
        AppPaths::initAt(_home.path());
    }

    void cleanupTestCase() { _lab.reset(); }

    // Nothing any case did may outlive it.
    void cleanup() {
        VERIFY_NETWORK_RESTORED();
        QVERIFY(_lab->clientPids(QStringLiteral("wireguard-go")).isEmpty());
    }

    void upTrafficCountersDown() {
        auto svc = service();
        std::unique_ptr<Client> c;
        QVERIFY(!bringUp(*svc, c).isEmpty());
        QCOMPARE(routeDevice(QStringLiteral("203.0.113.9")), _lab->clientInterface());
        QCOMPARE(routeDevice(QStringLiteral("2001:db8::9")), _lab->clientInterface());
        // The tunnel's own packets still go straight to the server.
        QCOMPARE(_lab->client({"ip", "route", "get", "192.168.231.1", "mark", "0x4b5650"}).code, 0);

        test::Ran ping =
            _lab->client({"ping", "-c", "2", "-i", "0.2", "-W", "2", WgLab::kServerTunnel});
        QVERIFY2(ping.code == 0, ping.out.constData());
        test::Ran ping6 = _lab->client({"ping", "-6", "-c", "1", "-W", "2", WgLab::kServerTunnel6});
        QVERIFY2(ping6.code == 0, ping6.out.constData());
        test::Ran tcp = _lab->client({"iperf3", "-c", WgLab::kServerTunnel, "-n", "4M", "-J"});
        QVERIFY2(tcp.code == 0, tcp.out.constData());

        // Counters are the tunnel's: at least what the server received, and a speed on the way.
        const Json report = Json::parse(tcp.out.constData(), nullptr, false);
        const qint64 received = report.is_object()
                                    ? report["end"]["sum_received"].value("bytes", qint64(0))
                                    : qint64(0);
        QVERIFY2(received > 1'000'000, tcp.out.constData());
        qint64 maxTxBps = 0;
        Json stats;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 5000) {
            stats = c->event("stats");
            QVERIFY(!stats.is_discarded());
            maxTxBps = std::max<qint64>(maxTxBps, stats["tx_bps"].get<qint64>());
            if (stats["tx_bytes"].get<qint64>() >= received && maxTxBps > 0)
                break;
        }
        QVERIFY2(stats["tx_bytes"].get<qint64>() >= received, stats.dump().c_str());
        QVERIFY(stats["rx_bytes"].get<qint64>() > 0);
        QVERIFY(maxTxBps > 0);
        QVERIFY(stats["handshake_at"].is_string());

        send(*c, "disconnect");
        QCOMPARE(test::str(waitForPhase(*c, {"off"})["state"]), QStringLiteral("off"));
        VERIFY_NETWORK_RESTORED();
        QVERIFY(svc->stop());
    }

    // A quiet configuration (no keepalive, only the server's own address through the tunnel:
    // nothing flows while connecting) still comes up, carries a ping, and keeps its own
    // keepalive setting (none) once on.
    void quietConfigurationComesUp() {
        auto svc = service();
        std::unique_ptr<Client> c;
        QVERIFY(!bringUp(*svc, c,
                         _lab->clientConf({}, QString::fromLatin1(WgLab::kServerTunnel) + "/32"))
                     .isEmpty());
        test::Ran ping = _lab->client({"ping", "-c", "1", "-W", "2", WgLab::kServerTunnel});
        QVERIFY2(ping.code == 0, ping.out.constData());
        test::Ran keepalive =
            _lab->client({"wg", "show", _lab->clientInterface(), "persistent-keepalive"});
        QVERIFY2(keepalive.code == 0 && keepalive.out.trimmed().endsWith("off"),
                 keepalive.out.constData());
        send(*c, "disconnect");
        QCOMPARE(test::str(waitForPhase(*c, {"off"})["state"]), QStringLiteral("off"));
        QVERIFY(svc->stop());
    }

    // A switch of settings while up moves routes at once: listed subnets go directly.
    void exceptModeSendsListedDirectly() {
        auto svc = service();
        std::unique_ptr<Client> c;
        QVERIFY(!bringUp(*svc, c).isEmpty());
        Json r =
            c->call("set_routing", {{"mode", "except"},
                                    {"apps", Json::array()},
                                    {"rules", {"198.51.100.0/24", "2001:db8:1::/48", "localhost"}},
                                    {"sets", Json::array()}});
        QCOMPARE(r.value("ok", false), true);
        QCOMPARE(routeDevice(QStringLiteral("198.51.100.7")), _lab->clientVeth());
        QCOMPARE(routeDevice(QStringLiteral("2001:db8:1::5")), _lab->clientVeth());
        QCOMPARE(routeDevice(QStringLiteral("203.0.113.9")), _lab->clientInterface());
        QCOMPARE(routeDevice(QStringLiteral("2001:db8:2::5")), _lab->clientInterface());
        // Listed sites go by the addresses they resolve to.
        QTRY_VERIFY(
            _lab->client({"ip", "route", "show", "table", "all"}).out.contains("throw 127.0.0.1 "));

        // Program rules cannot be kept by this driver: the routing status says so.
        send(*c, "set_routing",
             {{"mode", "except"},
              {"apps", {"/usr/bin/firefox"}},
              {"rules", Json::array()},
              {"sets", Json::array()}});
        Json status = c->event("routing");
        QCOMPARE(test::str(status["error"]["code"]), QStringLiteral("split_driver"));
        QCOMPARE(routeDevice(QStringLiteral("198.51.100.7")), _lab->clientInterface());

        c->call("set_routing", {{"mode", "only"},
                                {"apps", Json::array()},
                                {"rules", {"198.51.100.0/24"}},
                                {"sets", Json::array()}});
        QCOMPARE(routeDevice(QStringLiteral("198.51.100.7")), _lab->clientInterface());
        QCOMPARE(routeDevice(QStringLiteral("203.0.113.9")), _lab->clientVeth());
        QVERIFY(svc->stop());
    }

    // The interface holds host addresses; the network of an address follows the routing choice
    // like the peers' networks, instead of winning over it from the main table.
    void addressNetworkFollowsTheChoice() {
        auto svc = service();
        std::unique_ptr<Client> c;
        QString text = _lab->clientConf();
        text.replace(QStringLiteral("10.77.0.2/32"), QStringLiteral("10.77.0.2/24"));
        QVERIFY(!bringUp(*svc, c, text).isEmpty());
        const QByteArray addresses =
            _lab->client({"ip", "-o", "addr", "show", "dev", _lab->clientInterface()}).out;
        QVERIFY2(addresses.contains("10.77.0.2/32") && !addresses.contains("10.77.0.2/24"),
                 addresses.constData());
        QCOMPARE(routeDevice(QStringLiteral("10.77.0.9")), _lab->clientInterface());
        QVERIFY(c->call("set_routing", {{"mode", "only"},
                                        {"apps", Json::array()},
                                        {"rules", {"198.51.100.0/24"}},
                                        {"sets", Json::array()}})
                    .value("ok", false));
        QVERIFY(routeDevice(QStringLiteral("10.77.0.9")) != _lab->clientInterface());
        QCOMPARE(routeDevice(QStringLiteral("198.51.100.7")), _lab->clientInterface());
        QVERIFY(svc->stop());
    }

    void failures_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("code");
        QTest::newRow("wrong server key") << "wrong key"
                                          << "handshake_timeout";
        QTest::newRow("AmneziaWG") << "awg"
                                   << "awg_unsupported";
        QTest::newRow("child killed") << "kill child"
                                      << "tunnel_process_exited";
        QTest::newRow("interface deleted") << "delete link"
                                           << "interface_lost";
    }

    void failures() {
        QFETCH(QString, how);
        QFETCH(QString, code);
        auto svc = service();
        QVERIFY(svc->start());
        Client c(svc->socketPath());
        c.subscribe();
        QString text = _lab->clientConf(how == "wrong key" ? WgLab::newPublicKey() : QString());
        if (how == "awg")
            text.replace(QStringLiteral("DNS ="),
                         QStringLiteral("Jc = 4\nJmin = 40\nJmax = 70\nDNS ="));
        Json r = c.call("import_conf", {{"text", text.toStdString()}});
        QVERIFY2(r.value("ok", false), r.dump().c_str());
        send(c, "connect", {{"config_id", r["result"]["config"]["id"]}});
        if (how == "kill child" || how == "delete link") {
            QCOMPARE(test::str(waitForPhase(c, {"on", "error"})["state"]), QStringLiteral("on"));
            if (how == "kill child") {
                auto pids = _lab->clientPids(QStringLiteral("wireguard-go"));
                QCOMPARE(pids.size(), 1);
                ::kill(pids.front(), SIGKILL);
            } else {
                QCOMPARE(_lab->client({"ip", "link", "del", _lab->clientInterface()}).code, 0);
            }
        }
        Json s = waitForPhase(c, {"on", "error"});
        QCOMPARE(test::str(s["state"]), QStringLiteral("error"));
        QCOMPARE(test::str(s["error"]["code"]), code);
        VERIFY_NETWORK_RESTORED();
        QVERIFY(svc->stop());
    }

    void sigtermWhileUpCleansUp() {
        auto svc = service();
        std::unique_ptr<Client> c;
        QVERIFY(!bringUp(*svc, c).isEmpty());
        QVERIFY(_lab->clientNetwork() != _before);
        QVERIFY2(svc->stop(), svc->log().constData());
        VERIFY_NETWORK_RESTORED();
    }

    // A killed service leaves rules and routes; the next start removes them.
    void restartAfterSigkillCleansLeftovers() {
        auto svc = service();
        std::unique_ptr<Client> c;
        QVERIFY(!bringUp(*svc, c).isEmpty());
        c->call("set_routing", {{"mode", "except"},
                                {"apps", Json::array()},
                                {"rules", {"198.51.100.0/24"}},
                                {"sets", {"lan"}}});
        c.reset();
        svc->kill();
        test::Ran rules = _lab->client({"ip", "rule", "show"});
        QVERIFY2(rules.out.contains("0x4b5650"), rules.out.constData());
        QVERIFY(_lab->client({"ip", "route", "show", "table", "all"}).out.contains("throw"));

        auto again = service();
        QVERIFY(again->start());
        VERIFY_NETWORK_RESTORED();
        QVERIFY(again->log().contains("left over"));
        QVERIFY(again->stop());
    }

    // The configuration's DNS server goes to resolved for the tunnel's link only, with the root
    // routing domain while the mode is all, and is given back on disconnect. Resolved is played by
    // a manager object of ours on a private bus.
    void dnsThroughResolved() {
        QTemporaryDir busDir;
        const QString config = busDir.filePath(QStringLiteral("bus.conf"));
        test::writeAll(config, QStringLiteral("<busconfig><type>system</type>"
                                              "<listen>unix:path=%1/bus</listen>"
                                              "<auth>EXTERNAL</auth><policy context=\"default\">"
                                              "<allow user=\"*\"/><allow own=\"*\"/>"
                                              "<allow send_destination=\"*\"/>"
                                              "<allow receive_sender=\"*\"/></policy></busconfig>")
                                   .arg(busDir.path())
                                   .toUtf8());
        QProcess daemon;
        daemon.start("dbus-daemon",
                     {"--config-file=" + config, "--nofork", "--nopidfile", "--print-address"});
        struct Reap {
            QProcess& p;
            ~Reap() {
                p.kill();
                p.waitForFinished(3000);
            }
        } reap{daemon};
        QVERIFY2(daemon.waitForReadyRead(5000), qPrintable(daemon.errorString()));
        const QString address = QString::fromLatin1(daemon.readLine()).trimmed();
        {
            QDBusConnection bus =
                QDBusConnection::connectToBus(address, QStringLiteral("resolved"));
            QVERIFY(bus.isConnected());
            QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.resolve1")));
            FakeResolved resolved;
            QVERIFY(
                bus.registerVirtualObject(QStringLiteral("/org/freedesktop/resolve1"), &resolved));
            qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toLatin1());
            auto svc = service();
            std::unique_ptr<Client> c;
            const bool up = !bringUp(*svc, c).isEmpty();
            qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
            QVERIFY(up);
            const QString index =
                QString::fromLatin1(
                    _lab->client({"cat", "/sys/class/net/" + _lab->clientInterface() + "/ifindex"})
                        .out)
                    .trimmed();
            const QString dns = "SetLinkDNS " + index + " 2:0a4d0001";
            QTRY_COMPARE(resolved.calls, (QStringList{dns, "SetLinkDomains " + index + " "}));
            c->call("set_routing", {{"mode", "all"}});
            QTRY_COMPARE(resolved.calls.mid(2),
                         (QStringList{dns, "SetLinkDomains " + index + " .:true"}));
            send(*c, "disconnect");
            QCOMPARE(test::str(waitForPhase(*c, {"off"})["state"]), QStringLiteral("off"));
            QTRY_COMPARE(resolved.calls.size(), 5);
            QCOMPARE(resolved.calls.back(), "RevertLink " + index);
            QVERIFY(svc->stop());
            bus.unregisterObject(QStringLiteral("/org/freedesktop/resolve1"));
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("resolved"));
    }

    // A configuration whose server never answers fails with handshake_timeout; the controller
    // then moves on to the next configuration, which comes up.
    void handshakeTimeoutFailsOver() {
        auto svc = service();
        QVERIFY(svc->start());
        AppSettings::instance()->resetToDefaults();
        PipeBackend backend(svc->target(), 5s, 200ms);
        VpnController vpn(&backend);
        test::run(vpn.init());
        const ConfigMeta bad =
            test::run(vpn.import(_lab->clientConf(WgLab::newPublicKey()), QStringLiteral("Bad")));
        const ConfigMeta good = test::run(vpn.import(_lab->clientConf(), QStringLiteral("Good")));
        AppSettings::instance()->setAutoSelect(true);
        QList<std::optional<QString>> errors;
        connect(&vpn, &VpnController::changed, this, [&] {
            if (vpn.state().phase == TunnelPhase::error && vpn.state().error &&
                (errors.isEmpty() || errors.back() != vpn.state().error->code))
                errors << vpn.state().error->code;
        });
        test::run(vpn.connect());
        QTRY_COMPARE_WITH_TIMEOUT(vpn.state().phase, TunnelPhase::on, kUpMs);
        QCOMPARE(vpn.state().configId, std::optional(good.id));
        QCOMPARE(errors, (QList<std::optional<QString>>{QStringLiteral("handshake_timeout")}));
        QTRY_VERIFY_WITH_TIMEOUT(vpn.stats().handshakeAt.has_value(), 3000);
        Q_UNUSED(bad);
        test::run(vpn.disconnect());
        QTRY_COMPARE(vpn.state().phase, TunnelPhase::off);
        QVERIFY(svc->stop());
    }
};

QTEST_MAIN(TestWgDriver)
#include "tst_wg_driver.moc"
