// The real tunnel driver end to end: kavrovpn-service --driver wg in a client namespace of the
// test, a wireguard-go peer in a server namespace, a veth pair between them.

#include "core/app_paths.h"
#include "core/app_settings.h"
#include "phase_table.h"
#include "service/other_user.h"
#include "support/coro.h"
#include "support/private_bus.h"
#include "tunnel/pipe_backend.h"
#include "tunnel/vpn_controller.h"
#include "wg_rig.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QRandomGenerator>
#include <QtTest>

#include <csignal>

using namespace kavro;
using namespace std::chrono_literals;
using test::Client;
using test::kUpMs;
using test::send;
using test::waitForPhase;
using test::WgLab;

namespace {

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

// The app's controller on a running service, with the app's settings reset.
struct ControllerRig {
    explicit ControllerRig(test::ServiceProcess& svc)
        : backend(svc.target(), 5s, 200ms), vpn(&backend) {
        AppSettings::instance()->resetToDefaults();
        test::run(vpn.init());
    }
    PipeBackend backend;
    VpnController vpn;
};

class TestWgDriver : public QObject {
    Q_OBJECT
    std::unique_ptr<WgLab> _lab;
    QString _before; // the client namespace's network before any service ran
    QTemporaryDir _home;

    std::unique_ptr<test::ServiceProcess> service() { return test::wgService(*_lab); }

    QString bringUp(test::ServiceProcess& svc, std::unique_ptr<Client>& c,
                    const QString& conf = {}) {
        return test::bringUp(*_lab, svc, c, conf);
    }

    // A service whose system bus is `busAddress`, brought up like bringUp does.
    QString bringUpOnBus(const QString& busAddress, std::unique_ptr<test::ServiceProcess>& svc,
                         std::unique_ptr<Client>& c) {
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.toLatin1());
        svc = service();
        const QString id = bringUp(*svc, c);
        qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        return id;
    }

    QString routeDevice(const QString& address) {
        test::Ran r = _lab->client({"ip", "route", "get", address});
        static const QRegularExpression dev(QStringLiteral("\\bdev (\\S+)"));
        return dev.match(QString::fromUtf8(r.out)).captured(1);
    }

private slots:
    void initTestCase() {
        KAVRO_SET_UP_WG_LAB(_lab);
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
        QVERIFY(!bringUp(*svc, c, test::quietConf(*_lab)).isEmpty());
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

    // The phase table every driver keeps, here with real tunnels; F's server key is wrong, so
    // no handshake ever comes.
    void phasesAsEveryDriver() {
        QString error;
        QVERIFY2(_lab->addSecondServer(&error), qPrintable(error));
        auto svc = service();
        QVERIFY(svc->start());
        Client c(svc->socketPath());
        auto import = [&c](const QString& text) {
            return test::str(
                c.call("import_conf", {{"text", text.toStdString()}})["result"]["config"]["id"]);
        };
        const QMap<QString, QString> ids{
            {"A", import(_lab->clientConf())},
            {"B", import(_lab->secondClientConf())},
            {"F", import(_lab->clientConf(WgLab::newPublicKey()))},
        };
        QVERIFY(!ids.values().contains(QString()));
        QVERIFY(!c.subscribe().is_discarded());
        test::runPhaseTable(
            c, ids, [] {}, test::kUpMs);
        QVERIFY(svc->stop());
    }

    // What "explain" tells is what the kernel does: random rule sets and hosts, each answer
    // compared with the route the kernel picks for an application's (unmarked) packet. Once
    // with a configuration that sends everything, once with one that sends two networks.
    void explainAgreesWithTheKernel() {
        const QStringList pool{"198.51.100.0/24",  "198.51.100.128/25", "198.51.100.7",
                               "203.0.113.0/24",   "10.77.0.0/28",      "10.0.0.0/8",
                               "192.168.231.0/24", "192.168.231.9",     "172.16.0.0/12",
                               "0.0.0.0/0",        "2001:db8:1::/48",   "fd77::/64",
                               "2001:db8:1:2::/64"};
        auto host = [](QRandomGenerator& r) -> QString {
            const int n = int(r.bounded(256));
            switch (r.bounded(9)) {
            case 0:
                return QStringLiteral("198.51.100.%1").arg(n);
            case 1:
                return QStringLiteral("203.0.113.%1").arg(n);
            case 2:
                return QStringLiteral("10.77.0.%1").arg(n);
            case 3:
                return QStringLiteral("10.%1.2.3").arg(n);
            case 4:
                return QStringLiteral("192.168.231.%1").arg(n);
            case 5:
                return QStringLiteral("172.%1.0.1").arg(n);
            case 6:
                return QStringLiteral("%1.8.8.8").arg(1 + n % 200);
            case 7:
                return QStringLiteral("2001:db8:1:%1::1").arg(n % 4);
            default:
                return QStringLiteral("fd77::%1").arg(n + 1);
            }
        };
        const quint32 seed = QRandomGenerator::global()->generate();
        QRandomGenerator r(seed);
        for (const QString& allowed : {QStringLiteral("0.0.0.0/0, ::/0"),
                                       QStringLiteral("198.51.100.0/25, 10.0.0.0/8, fd77::/64")}) {
            auto svc = service();
            std::unique_ptr<Client> c;
            QVERIFY(!bringUp(*svc, c, _lab->clientConf({}, allowed)).isEmpty());
            for (int round = 0; round < 8; ++round) {
                Json rules = Json::array();
                for (int i = int(r.bounded(5)); i > 0; --i)
                    rules.push_back(pool[int(r.bounded(pool.size()))].toStdString());
                const char* const modes[] = {"all", "except", "only"};
                Json settings{{"mode", modes[r.bounded(3)]},
                              {"apps", Json::array()},
                              {"rules", rules},
                              {"sets", r.bounded(2) ? Json{"lan"} : Json::array()}};
                QVERIFY(c->call("set_routing", settings).value("ok", false));
                for (int i = 0; i < 12; ++i) {
                    const QString h = host(r);
                    Json verdict = c->call("explain", {{"host", h.toStdString()}})["result"];
                    const bool told = test::str(verdict["via"]) != QLatin1String("direct");
                    const bool done = routeDevice(h) == _lab->clientInterface();
                    QVERIFY2(told == done,
                             qPrintable(QStringLiteral("seed %1, %2, %3: told %4")
                                            .arg(seed)
                                            .arg(QString::fromStdString(settings.dump()))
                                            .arg(h, QString::fromStdString(verdict.dump()))));
                }
            }
            QVERIFY(svc->stop());
        }
    }

    // An account other than root cannot give its tunnel an address the machine already has or
    // reaches through another link by a route of its own (a server on the local network): it is
    // told why and nothing changes. Root may; a free address is anyone's.
    void takenAddressesRefused() {
        auto svc = service();
        QVERIFY(svc->start());
        const QString dir = QFileInfo(QFileInfo(svc->socketPath()).path()).path();
        QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0755) == 0);
        Client user(test::connectAs(test::kNobody, svc->socketPath()));
        Client root(svc->socketPath());
        struct Case {
            const char* address;
            bool refused;
        };
        const Case cases[] = {
            {"192.168.231.2/32", true}, // this machine's own, on the local network
            {"127.0.0.53/32", true},    // this machine's own, on loopback
            {"192.168.231.1/32", true}, // a server on the local network
            {"10.77.0.2/32", false},    // the tunnel's own
        };
        for (const Case& cs : cases) {
            QString text = _lab->clientConf();
            text.replace(QStringLiteral("10.77.0.2/32"), QString::fromLatin1(cs.address));
            const auto id = [](Client& c, const QString& conf) {
                return c.call("import_conf",
                              {{"text", conf.toStdString()}})["result"]["config"]["id"];
            };
            const Json mine = id(user, text);
            Json r = user.call("connect", {{"config_id", mine}});
            QCOMPARE(test::str(r["error"]["code"]), QString(cs.refused ? "invalid_config" : ""));
            if (cs.refused) {
                QCOMPARE(test::str(r["error"]["details"]["key"]), QStringLiteral("Address"));
                QCOMPARE(test::str(user.call("hello")["result"]["state"]["state"]),
                         QStringLiteral("off"));
                const Json roots = id(root, text);
                QVERIFY(root.call("connect", {{"config_id", roots}}).value("ok", false));
                QVERIFY(root.call("disconnect").value("ok", false));
                QTRY_COMPARE_WITH_TIMEOUT(test::str(root.call("hello")["result"]["state"]["state"]),
                                          QStringLiteral("off"), 10000);
                QVERIFY(root.call("remove", {{"config_id", roots}}).value("ok", false));
            }
            QVERIFY(root.call("disconnect").value("ok", false));
            QTRY_COMPARE_WITH_TIMEOUT(test::str(root.call("hello")["result"]["state"]["state"]),
                                      QStringLiteral("off"), 10000);
            QVERIFY(user.call("remove", {{"config_id", mine}}).value("ok", false));
        }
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
        // A name server that never answers: the lookup's own time limit decides.
        QTest::newRow("name never resolves") << "no name"
                                             << "endpoint_unresolved";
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
        if (how == "no name") {
            text.replace(QStringLiteral("192.168.231.1:"), QStringLiteral("kavro-lab-nowhere:"));
            QVERIFY(_lab->setClientResolvConf("nameserver 192.168.231.1\noptions timeout:3 "
                                              "attempts:1\n"));
            QVERIFY(_lab->dropServerUdp(53, true));
        }
        const auto restoreNames = qScopeGuard([&] {
            if (how == "no name") {
                _lab->dropServerUdp(53, false);
                _lab->setClientResolvConf("nameserver 192.168.231.1\n");
            }
        });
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
        if (how == "no name")
            QVERIFY2(test::str(s["error"]["message"]).contains("within 1.5 s"), s.dump().c_str());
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
        test::PrivateBus privateBus;
        const QString address = privateBus.start();
        QVERIFY2(!address.isEmpty(), "dbus-daemon did not start");
        {
            QDBusConnection bus =
                QDBusConnection::connectToBus(address, QStringLiteral("resolved"));
            QVERIFY(bus.isConnected());
            QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.resolve1")));
            FakeResolved resolved;
            QVERIFY(
                bus.registerVirtualObject(QStringLiteral("/org/freedesktop/resolve1"), &resolved));
            std::unique_ptr<test::ServiceProcess> svc;
            std::unique_ptr<Client> c;
            QVERIFY(!bringUpOnBus(address, svc, c).isEmpty());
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
        ControllerRig rig(*svc);
        VpnController& vpn = rig.vpn;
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

    // A server that stops answering (its namespace drops the tunnel's datagrams) is told apart
    // from a quiet one: an error of its own within 20 s, and nothing of the tunnel left.
    void deadServerIsNoticed() {
        auto svc = service();
        std::unique_ptr<Client> c;
        QVERIFY(!bringUp(*svc, c, test::quietConf(*_lab)).isEmpty());
        QVERIFY(_lab->dropServerUdp(WgLab::kServerPort, true));
        QElapsedTimer t;
        t.start();
        const Json s = waitForPhase(*c, {"error", "off", "connecting"}, 20000);
        const qint64 took = t.elapsed();
        QVERIFY(_lab->dropServerUdp(WgLab::kServerPort, false));
        QVERIFY2(test::str(s["state"]) == QLatin1String("error"), s.dump().c_str());
        QCOMPARE(test::str(s["error"]["code"]), QStringLiteral("server_not_responding"));
        qInfo("noticed after %lld ms", took);
        QVERIFY(svc->stop());
    }

    // The uplink goes away and comes back with another address: the tunnel waits ("offline",
    // no error) and heals by itself, with the server's name looked up again (meanwhile the
    // server moved to another address and stopped answering at the old one). A rule the system
    // removed while up comes back, quietly.
    void uplinkFlapHeals() {
        auto svc = service();
        std::unique_ptr<Client> c;
        QString text = _lab->clientConf();
        text.replace(QStringLiteral("192.168.231.1:"),
                     QString::fromLatin1(WgLab::kServerName) + QLatin1Char(':'));
        QVERIFY(!bringUp(*svc, c, text).isEmpty());
        const QStringList server{"ip", "-n", _lab->serverNs()};
        QCOMPARE(test::runProgram(server + QStringList{"addr", "add", "192.168.231.4/24", "dev",
                                                       _lab->serverVeth()})
                     .code,
                 0);
        const auto restore = qScopeGuard([&] {
            _lab->dropServerUdp(WgLab::kServerPort, false);
            test::runProgram(
                server + QStringList{"addr", "del", "192.168.231.4/24", "dev", _lab->serverVeth()});
            _lab->setClientHosts(QByteArray("127.0.0.1 localhost\n192.168.231.1 ") +
                                 WgLab::kServerName + '\n');
            _lab->uplinkUp(QString::fromLatin1(WgLab::kClientVethAddress));
        });
        QVERIFY(_lab->uplinkDown());
        QVERIFY(_lab->setClientHosts(QByteArray("192.168.231.4 ") + WgLab::kServerName + '\n'));
        QVERIFY(_lab->dropServerUdp(WgLab::kServerPort, true, QStringLiteral("192.168.231.1")));
        Json s = waitForPhase(*c, {"connecting", "error", "off"});
        QCOMPARE(test::str(s["state"]), QStringLiteral("connecting"));
        QCOMPARE(test::str(s["error"]["code"]), QStringLiteral("offline"));
        QVERIFY(_lab->uplinkUp(QStringLiteral("192.168.231.3/24")));
        s = waitForPhase(*c, {"on", "error", "off"});
        QVERIFY2(test::str(s["state"]) == QLatin1String("on"),
                 (s.dump() + '\n' + svc->log().toStdString()).c_str());
        QTRY_VERIFY(_lab->client({"wg", "show", _lab->clientInterface(), "endpoints"})
                        .out.contains("192.168.231.4:51820"));
        test::Ran ping = _lab->client({"ping", "-c", "1", "-W", "2", WgLab::kServerTunnel});
        QVERIFY2(ping.code == 0, ping.out.constData());

        // A network manager that clears policy rules it does not know of.
        QCOMPARE(_lab->client({"ip", "-4", "rule", "del", "priority", "31661"}).code, 0);
        QTRY_VERIFY(_lab->client({"ip", "-4", "rule", "show"}).out.contains("31661:"));
        QVERIFY(c->event("state", 1500).is_discarded());
        ping = _lab->client({"ping", "-c", "1", "-W", "2", WgLab::kServerTunnel});
        QVERIFY2(ping.code == 0, ping.out.constData());

        send(*c, "disconnect");
        QCOMPARE(test::str(waitForPhase(*c, {"off"})["state"]), QStringLiteral("off"));
        QVERIFY(svc->stop());
    }

    // A server's name that no longer resolves (name servers out of reach, as while the kill
    // switch holds DNS to a tunnel that is down) is taken at the address it had last time.
    void lastAddressWhenTheNameFails() {
        auto svc = service();
        std::unique_ptr<Client> c;
        QString text = _lab->clientConf();
        text.replace(QStringLiteral("192.168.231.1:"),
                     QString::fromLatin1(WgLab::kServerName) + QLatin1Char(':'));
        const QString id = bringUp(*svc, c, text);
        QVERIFY(!id.isEmpty());
        send(*c, "disconnect");
        QCOMPARE(test::str(waitForPhase(*c, {"off"})["state"]), QStringLiteral("off"));
        const auto restore = qScopeGuard([&] {
            _lab->setClientHosts(QByteArray("127.0.0.1 localhost\n192.168.231.1 ") +
                                 WgLab::kServerName + '\n');
        });
        QVERIFY(_lab->setClientHosts("127.0.0.1 localhost\n"));
        send(*c, "connect", {{"config_id", id.toStdString()}});
        QCOMPARE(test::str(waitForPhase(*c, {"on", "error"})["state"]), QStringLiteral("on"));
        QVERIFY(svc->stop());
        QVERIFY(svc->log().contains("did not resolve; using its last address"));
    }

    // logind's PrepareForSleep(false) (the machine woke up) brings a short "connecting" and a
    // fresh handshake; the same signal from anyone but the owner of logind's name does nothing.
    void resumeReHandshakes() {
        test::PrivateBus privateBus;
        const QString address = privateBus.start();
        QVERIFY2(!address.isEmpty(), "dbus-daemon did not start");
        {
            QDBusConnection logind = QDBusConnection::connectToBus(address, "logind");
            QDBusConnection other = QDBusConnection::connectToBus(address, "other");
            QVERIFY(logind.registerService(QStringLiteral("org.freedesktop.login1")));
            std::unique_ptr<test::ServiceProcess> svc;
            std::unique_ptr<Client> c;
            QVERIFY(!bringUpOnBus(address, svc, c).isEmpty());
            const QString before = test::str(c->event("stats")["handshake_at"]);
            QTest::qWait(1100); // handshake times are whole seconds
            QDBusMessage wake =
                QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                           QStringLiteral("org.freedesktop.login1.Manager"),
                                           QStringLiteral("PrepareForSleep"));
            wake << false;
            QVERIFY(other.send(wake));
            QVERIFY(c->event("state", 1500).is_discarded());
            QVERIFY(logind.send(wake));
            QCOMPARE(test::str(waitForPhase(*c, {"connecting", "error", "off"}, 3000)["state"]),
                     QStringLiteral("connecting"));
            QCOMPARE(test::str(waitForPhase(*c, {"on", "error", "off"})["state"]),
                     QStringLiteral("on"));
            const QString after = test::str(c->event("stats")["handshake_at"]);
            QVERIFY2(after > before, qPrintable(before + " -> " + after));
            QVERIFY(svc->stop());
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("logind"));
        QDBusConnection::disconnectFromBus(QStringLiteral("other"));
    }

    // Two servers and automatic choice: the app's controller is on the first when it stops
    // answering; it ends on the second, with nothing of the first left on the tunnel.
    void deadServerFailsOver() {
        QString error;
        QVERIFY2(_lab->addSecondServer(&error), qPrintable(error));
        auto svc = service();
        QVERIFY(svc->start());
        ControllerRig rig(*svc);
        VpnController& vpn = rig.vpn;
        const ConfigMeta a = test::run(vpn.import(test::quietConf(*_lab), QStringLiteral("A")));
        const ConfigMeta b = test::run(vpn.import(_lab->secondClientConf(), QStringLiteral("B")));
        AppSettings::instance()->setAutoSelect(true);
        test::run(vpn.connect());
        QTRY_COMPARE_WITH_TIMEOUT(vpn.state().phase, TunnelPhase::on, kUpMs);
        QCOMPARE(vpn.state().configId, std::optional(a.id));

        QVERIFY(_lab->dropServerUdp(WgLab::kServerPort, true));
        QTRY_VERIFY_WITH_TIMEOUT(
            vpn.state().phase == TunnelPhase::on && vpn.state().configId == b.id, 30000);
        QVERIFY(_lab->dropServerUdp(WgLab::kServerPort, false));
        const QByteArray addresses =
            _lab->client({"ip", "-o", "addr", "show", "dev", _lab->clientInterface()}).out;
        QVERIFY2(addresses.contains("10.78.0.2/32") && !addresses.contains("10.77.0.2"),
                 addresses.constData());
        QVERIFY(!_lab->client({"ip", "route", "show", "table", "all"}).out.contains("10.77.0."));
        test::Ran ping = _lab->client({"ping", "-c", "1", "-W", "2", WgLab::kSecondServerTunnel});
        QVERIFY2(ping.code == 0, ping.out.constData());
        test::run(vpn.disconnect());
        QTRY_COMPARE(vpn.state().phase, TunnelPhase::off);
        QVERIFY(svc->stop());
    }
};

QTEST_MAIN(TestWgDriver)
#include "tst_wg_driver.moc"
