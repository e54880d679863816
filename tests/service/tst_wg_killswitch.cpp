// The kill switch against real traffic: the service with the WireGuard driver in the lab's
// client namespace, and a counter on the "internet" side (the server namespace) of every packet
// the client sends there other than WireGuard's own and IPv6 neighbour discovery. Armed, nothing
// may reach it in any case; the control run with the switch off shows the counter sees leaks.

#include "core/app_paths.h"
#include "other_user.h"
#include "service_commands.h"
#include "support/coro.h"
#include "tunnel/pipe_backend.h"
#include "wg_rig.h"

#include <QtTest>

#include <csignal>
#include <sys/stat.h>

using namespace kavro;
using test::Client;
using test::send;
using test::waitForPhase;
using test::WgLab;

class TestWgKillSwitch : public QObject {
    Q_OBJECT
    std::unique_ptr<WgLab> _lab;
    QTemporaryDir _home;
    QString _before;

    QStringList inServer() const { return {"ip", "netns", "exec", _lab->serverNs()}; }

    bool installCounter() {
        const QString rules =
            QStringLiteral("table inet kvtest_count {\n counter leaked {}\n"
                           " chain pre { type filter hook prerouting priority -300;\n"
                           "  iifname \"%1\" udp dport { %2, %3 } return\n"
                           "  iifname \"%1\" icmpv6 type { nd-router-solicit, nd-neighbor-solicit,"
                           " nd-neighbor-advert } return\n"
                           "  iifname \"%1\" counter name leaked\n }\n}\n")
                .arg(_lab->serverVeth())
                .arg(WgLab::kServerPort)
                .arg(WgLab::kSecondServerPort);
        return test::runProgram(inServer() + QStringList{"nft", "-f", "-"}, 15000, rules.toLatin1())
                   .code == 0;
    }

    // Packets counted since the last call.
    int leaked() {
        const test::Ran r = test::runProgram(
            inServer() + QStringList{"nft", "reset", "counter", "inet", "kvtest_count", "leaked"});
        static const QRegularExpression packets(QStringLiteral("packets (\\d+)"));
        return packets.match(QString::fromLatin1(r.out)).captured(1).toInt();
    }

    // What programs on the client try to send outside the tunnel: the internet over IPv4 and
    // IPv6, the same from a socket bound to the physical interface, and a DNS query to the
    // network's own resolver.
    void tryToLeak() {
        _lab->client({"ping", "-c", "1", "-W", "1", "203.0.113.9"});
        _lab->client({"ping", "-6", "-c", "1", "-W", "1", "2001:db8::9"});
        _lab->client({"ping", "-c", "1", "-W", "1", "-I", _lab->clientVeth(), "203.0.113.9"});
        _lab->client({"ping", "-6", "-c", "1", "-W", "1", "-I", _lab->clientVeth(), "2001:db8::9"});
        _lab->client({"bash", "-c", "echo query > /dev/udp/192.168.231.1/53"});
    }

    bool tablePresent() {
        return _lab->client({"nft", "list", "ruleset"}).out.contains("table inet kavrovpn");
    }

private slots:
    void initTestCase() {
        KAVRO_SET_UP_WG_LAB(_lab);
        if (test::runProgram({"nft", "--version"}).code != 0)
            QSKIP("needs nft, the nftables tool, for the counter");
        QString error;
        QVERIFY2(_lab->addSecondServer(&error), qPrintable(error));
        QVERIFY(installCounter());
        _before = _lab->clientNetwork();
        AppPaths::initAt(_home.path());
    }

    void cleanupTestCase() { _lab.reset(); }

    void holdsEverywhere() {
        auto svc = test::wgService(*_lab);
        QVERIFY(svc->start());
        auto c = std::make_unique<Client>(svc->socketPath());
        c->subscribe();
        const Json hello = c->call("hello");
        QVERIFY2(hello["result"]["features"] == Json::array({"killswitch"}), hello.dump().c_str());
        const QString a = test::str(c->call(
            "import_conf", {{"text", _lab->clientConf().toStdString()}})["result"]["config"]["id"]);
        const QString b = test::str(
            c->call("import_conf",
                    {{"text", _lab->secondClientConf().toStdString()}})["result"]["config"]["id"]);

        // Control: with the switch off and no tunnel, the counter sees the leaks.
        leaked();
        tryToLeak();
        QVERIFY(leaked() > 0);

        // Turned on from the command line tool.
        PipeBackend backend(svc->target());
        QStringList printed;
        const auto print = [&](const std::string& l) { printed << QString::fromStdString(l); };
        QCOMPARE(test::run(cli::runServiceCommand(backend, "killswitch", {"on"}, print, print)), 0);
        QCOMPARE(printed, QStringList{R"({"enabled":true,"armed":false})"});
        QVERIFY(!tablePresent()); // armed by a connect, not by the setting alone
        send(*c, "connect", {{"config_id", a.toStdString()}});
        QCOMPARE(test::str(waitForPhase(*c, {"on", "error"})["state"]), QStringLiteral("on"));
        QVERIFY(tablePresent());
        tryToLeak();
        QCOMPARE(leaked(), 0);

        // The tunnel process dies: an error, and still nothing gets out.
        const auto pids = _lab->clientPids(QStringLiteral("wireguard-go"));
        QCOMPARE(pids.size(), 1);
        ::kill(pids.front(), SIGKILL);
        Json s = waitForPhase(*c, {"error"});
        QCOMPARE(s.value("blocked", false), true);
        tryToLeak();
        QCOMPARE(leaked(), 0);

        // The service dies too; the block holds without it, and the next start keeps it.
        c.reset();
        svc->kill();
        tryToLeak();
        QCOMPARE(leaked(), 0);
        QVERIFY(svc->start());
        c = std::make_unique<Client>(svc->socketPath());
        QCOMPARE(c->subscribe().value("blocked", false), true);
        QVERIFY(tablePresent());
        tryToLeak();
        QCOMPARE(leaked(), 0);

        // The uplink goes and comes back; then a switch to the other server, as failover does,
        // with traffic all along.
        send(*c, "connect", {{"config_id", a.toStdString()}});
        QCOMPARE(test::str(waitForPhase(*c, {"on", "error"})["state"]), QStringLiteral("on"));
        QVERIFY(_lab->uplinkDown());
        QCOMPARE(test::str(waitForPhase(*c, {"connecting"})["state"]),
                 QStringLiteral("connecting"));
        QVERIFY(_lab->uplinkUp(QString::fromLatin1(WgLab::kClientVethAddress)));
        tryToLeak();
        QCOMPARE(test::str(waitForPhase(*c, {"on", "error"})["state"]), QStringLiteral("on"));
        tryToLeak();
        QCOMPARE(leaked(), 0);
        QProcess flood;
        flood.start("ip", _lab->inClient().mid(1) +
                              QStringList{"ping", "-q", "-i", "0.01", "-c", "200", "203.0.113.9"});
        send(*c, "connect", {{"config_id", b.toStdString()}});
        QCOMPARE(test::str(waitForPhase(*c, {"on", "error"})["state"]), QStringLiteral("on"));
        QVERIFY(flood.waitForFinished(15000));
        tryToLeak();
        QCOMPARE(leaked(), 0);

        // The user's own disconnect lifts it completely.
        send(*c, "disconnect");
        s = waitForPhase(*c, {"off"});
        QCOMPARE(s.value("blocked", true), false);
        QVERIFY(!tablePresent());
        QCOMPARE(c->call("get_killswitch")["result"], (Json{{"enabled", true}, {"armed", false}}));
        QVERIFY(c->call("set_killswitch", {{"enabled", false}})["ok"].get<bool>());
        QVERIFY(svc->stop());
        QCOMPARE(_lab->clientNetwork(), _before);
    }

    // The local network passes with the "lan" preset and only with it; switching the setting
    // off while armed removes the block.
    void lanPreset() {
        auto svc = test::wgService(*_lab);
        std::unique_ptr<Client> c;
        QVERIFY(svc->start());
        c = std::make_unique<Client>(svc->socketPath());
        c->subscribe();
        QVERIFY(c->call("set_killswitch", {{"enabled", true}})["ok"].get<bool>());
        const QString id = test::str(c->call(
            "import_conf", {{"text", _lab->clientConf().toStdString()}})["result"]["config"]["id"]);
        send(*c, "connect", {{"config_id", id.toStdString()}});
        QCOMPARE(test::str(waitForPhase(*c, {"on", "error"})["state"]), QStringLiteral("on"));
        const QStringList pingLan{"ping",         "-c", "1", "-W", "1", "-I", _lab->clientVeth(),
                                  "192.168.231.1"};
        QVERIFY(_lab->client(pingLan).code != 0);
        QVERIFY(c->call("set_routing", {{"mode", "all"}, {"sets", {"lan"}}})["ok"].get<bool>());
        QCOMPARE(_lab->client(pingLan).code, 0);
        QVERIFY(
            c->call("set_routing", {{"mode", "all"}, {"sets", Json::array()}})["ok"].get<bool>());
        QVERIFY(_lab->client(pingLan).code != 0);

        QVERIFY(c->call("set_killswitch", {{"enabled", false}})["ok"].get<bool>());
        QVERIFY(!tablePresent());
        send(*c, "disconnect");
        QCOMPARE(test::str(waitForPhase(*c, {"off"})["state"]), QStringLiteral("off"));
        QVERIFY(svc->stop());
        leaked();
    }

    // A block belongs to the account that armed it: another account can neither switch it
    // off nor disconnect it; its own disconnect lifts it.
    void onlyItsAccountLiftsIt() {
        auto svc = test::wgService(*_lab);
        QVERIFY(svc->start());
        const QString dir = QFileInfo(QFileInfo(svc->socketPath()).path()).path();
        QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0755) == 0);
        Client owner(test::connectAs(test::kNobody, svc->socketPath()));
        Client other(test::connectAs(test::kOtherUser, svc->socketPath()));
        owner.subscribe();
        QVERIFY(owner.call("set_killswitch", {{"enabled", true}})["ok"].get<bool>());
        const Json imported =
            owner.call("import_conf", {{"text", _lab->clientConf().toStdString()}});
        send(owner, "connect", {{"config_id", imported["result"]["config"]["id"]}});
        QCOMPARE(test::str(waitForPhase(owner, {"on", "error"})["state"]), QStringLiteral("on"));
        for (const auto& [cmd, args] : {std::pair{"set_killswitch", Json{{"enabled", false}}},
                                        std::pair{"disconnect", Json::object()}}) {
            const Json r = other.call(cmd, args);
            QCOMPARE(test::str(r["error"]["code"]), QStringLiteral("forbidden"));
        }
        QVERIFY(tablePresent());
        send(owner, "disconnect");
        QCOMPARE(test::str(waitForPhase(owner, {"off"})["state"]), QStringLiteral("off"));
        QVERIFY(!tablePresent());
        QVERIFY(other.call("set_killswitch", {{"enabled", false}})["ok"].get<bool>());
        QVERIFY(svc->stop());
    }
};

QTEST_MAIN(TestWgKillSwitch)
#include "tst_wg_killswitch.moc"
