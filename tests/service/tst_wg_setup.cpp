// What the WireGuard driver takes from a configuration and what it sends to the tunnel process.

#include "awg/conf.h"
#include "routing_rules.h"
#include "wg_liveness.h"
#include "wg_setup.h"

#include <QtTest>

using namespace kavro;

namespace {

const char* const kPriv = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const char* const kPub = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

QString conf(const QString& iface, const QString& peer) {
    return QStringLiteral("[Interface]\nPrivateKey = %1\n%2\n[Peer]\nPublicKey = %3\n%4\n")
        .arg(QString::fromLatin1(kPriv), iface, QString::fromLatin1(kPub), peer);
}

WgSetup setupOf(const QString& text) {
    return wgSetupFrom(parseConf(text.toStdString()));
}

QStringList texts(const std::vector<IpPrefix>& list) {
    QStringList out;
    for (const auto& p : list)
        out << p.text();
    return out;
}

} // namespace

class TestWgSetup : public QObject {
    Q_OBJECT
private slots:
    void refused_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("code");
        const QString endpoint =
            QStringLiteral("Endpoint = 192.0.2.1:51820\nAllowedIPs = 0.0.0.0/0");
        const QString address = QStringLiteral("Address = 10.0.0.2/32");
        QTest::newRow("obfuscation")
            << conf(address + "\nJc = 3\nJmin = 10\nJmax = 50", endpoint) << "awg_unsupported";
        QTest::newRow("no address") << conf({}, endpoint) << "invalid_config";
        QTest::newRow("no endpoint") << conf(address, "AllowedIPs = 0.0.0.0/0") << "invalid_config";
        QTest::newRow("endpoint with a line break")
            << conf(address, "Endpoint = 192.0.2.1:51820\\nprivate_key=00\nAllowedIPs = 0.0.0.0/0")
            << "invalid_config";
        QTest::newRow("endpoint port out of range")
            << conf(address, "Endpoint = host.example:70000\nAllowedIPs = 0.0.0.0/0")
            << "invalid_config";
    }
    void refused() {
        QFETCH(QString, text);
        QFETCH(QString, code);
        try {
            setupOf(text);
            QFAIL("taken");
        } catch (const WgSetupError& e) {
            QCOMPARE(QString::fromStdString(e.code), code);
        } catch (const AwgConfError&) {
            // The parser already refuses it: it never reaches the driver either.
            QCOMPARE(code, QStringLiteral("invalid_config"));
        }
    }

    // Only re-encoded values reach the tunnel process: keys as hex, addresses and networks
    // from their binary form, numbers as numbers.
    void setRequestIsBuiltFromValues() {
        WgSetup s = setupOf(conf(
            "Address = 10.0.0.2/32, fd00::2/128\nListenPort = 51000\nDNS = 1.1.1.1, corp.example",
            "PresharedKey = " + QString::fromLatin1(kPub) +
                "\nEndpoint = [2001:db8::1]:51820\nAllowedIPs = 10.1.2.3/16, ::/0\n"
                "PersistentKeepalive = 25"));
        QCOMPARE(texts(s.dns), QStringList{"1.1.1.1/32"});
        QCOMPARE(s.mtu, 1420);
        WgEndpoint e{*IpPrefix::parse("2001:db8::1"), 51820};
        const QByteArray privHex = QByteArray::fromBase64(kPriv).toHex();
        const QByteArray pubHex = QByteArray::fromBase64(kPub).toHex();
        QCOMPARE(uapiSetRequest(s, {e}, 0x4b5650),
                 "set=1\nprivate_key=" + privHex +
                     "\nlisten_port=51000\nfwmark=4937296\nreplace_peers=true\npublic_key=" +
                     pubHex + "\npreshared_key=" + pubHex +
                     "\nendpoint=[2001:db8::1]:51820\npersistent_keepalive_interval=25\n"
                     "replace_allowed_ips=true\nallowed_ip=10.1.0.0/16\nallowed_ip=::/0\n\n");
    }

    // Connecting gives a peer without keepalive a short one (so the handshake starts by
    // itself); the request after the handshake gives back exactly the configured values.
    void startKeepaliveAndBack() {
        const WgSetup quiet = setupOf(
            conf("Address = 10.0.0.2/32", "Endpoint = 192.0.2.1:51820\nAllowedIPs = 10.0.0.1/32"));
        const std::optional<WgSetup> starting = withStartKeepalive(quiet);
        QVERIFY(starting);
        QCOMPARE(starting->peers.front().keepalive, kStartKeepaliveSec);
        QCOMPARE(quiet.peers.front().keepalive, 0);
        const QByteArray pubHex = QByteArray::fromBase64(kPub).toHex();
        QCOMPARE(uapiKeepaliveRequest(quiet), "set=1\npublic_key=" + pubHex +
                                                  "\nupdate_only=true\n"
                                                  "persistent_keepalive_interval=0\n\n");
        const WgSetup chatty = setupOf(
            conf("Address = 10.0.0.2/32",
                 "Endpoint = 192.0.2.1:51820\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 25"));
        QVERIFY(!withStartKeepalive(chatty)); // it starts by itself
    }

    void getAnswerSumsPeers() {
        WgDeviceStatus s = parseUapiGet("private_key=ab\nlisten_port=1\npublic_key=cd\n"
                                        "rx_bytes=100\ntx_bytes=7\nlast_handshake_time_sec=0\n"
                                        "public_key=ef\nrx_bytes=5\ntx_bytes=3\n"
                                        "last_handshake_time_sec=1700000000\nerrno=0\n\n");
        QCOMPARE(s.rxBytes, std::uint64_t(105));
        QCOMPARE(s.txBytes, std::uint64_t(10));
        QCOMPARE(s.lastHandshakeSec, std::int64_t(1700000000));
        QCOMPARE(s.errnoValue, 0);
        QCOMPARE(parseUapiGet("errno=22\n\n").errnoValue, 22);
    }

    void prefixes_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("parsed");
        QTest::newRow("v4 host") << "192.0.2.7"
                                 << "192.0.2.7/32";
        QTest::newRow("v6 net") << "2001:db8::/32"
                                << "2001:db8::/32";
        QTest::newRow("prefix too long") << "10.0.0.1/33"
                                         << "";
        QTest::newRow("scope id") << "fe80::1%eth0"
                                  << "";
        QTest::newRow("text after") << "10.0.0.1/24\nx"
                                    << "";
        QTest::newRow("short form") << "10.1"
                                    << "";
    }
    void prefixes() {
        QFETCH(QString, text);
        QFETCH(QString, parsed);
        auto p = IpPrefix::parse(text);
        QCOMPARE(p ? p->text() : QString(), parsed);
    }

    void routePlans_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QStringList>("rules");
        QTest::addColumn<QStringList>("sets");
        QTest::addColumn<QStringList>("via");
        QTest::addColumn<QStringList>("direct");
        // The peers' networks and the networks of the interface's addresses.
        const QStringList allowed{"0.0.0.0/0", "::/0", "10.0.0.0/24", "fd00::/64"};
        QTest::newRow("all ignores rules") << "all" << QStringList{"198.51.100.0/24"}
                                           << QStringList{"lan"} << allowed << QStringList{};
        QTest::newRow("except lists, sites and lan")
            << "except" << QStringList{"198.51.100.7", "*.site.example", "2001:db8::/48"}
            << QStringList{"lan"} << allowed
            << QStringList{"198.51.100.7/32", "203.0.113.5/32", "2001:db8::/48",
                           "10.0.0.0/8",      "172.16.0.0/12",  "192.168.0.0/16",
                           "169.254.0.0/16",  "fc00::/7",       "fe80::/10"};
        QTest::newRow("only the listed")
            << "only" << QStringList{"site.example", "192.0.2.0/24"} << QStringList{"lan"}
            << QStringList{"203.0.113.5/32", "192.0.2.0/24"} << QStringList{};
    }
    void routePlans() {
        QFETCH(QString, mode);
        QFETCH(QStringList, rules);
        QFETCH(QStringList, sets);
        QFETCH(QStringList, via);
        QFETCH(QStringList, direct);
        WgSetup s = setupOf(conf("Address = 10.0.0.2/24, fd00::2/64, 10.9.0.2/32",
                                 "Endpoint = 192.0.2.1:51820\nAllowedIPs = 0.0.0.0/0, ::/0"));
        RoutingSettings settings = RoutingSettings::fromJson(Json{{"mode", mode.toStdString()}})
                                       .copyWith({}, {}, rules, sets);
        QMap<QString, QStringList> sites;
        for (const auto& name : siteNames(settings))
            sites.insert(name, {QStringLiteral("203.0.113.5")});
        RoutePlan plan = planRoutes(tunnelNetworks(s), settings, sites);
        QCOMPARE(texts(plan.viaTunnel()), via);
        QCOMPARE(texts(plan.direct()), direct);
    }

    // The answer the user is given, read off the routes the tunnel would hold: the longest
    // matching network decides, the machine's own routes win over the tunnel, names match by
    // name. "site.example" resolved to 203.0.113.5.
    void explained_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QStringList>("rules");
        QTest::addColumn<QString>("networks"); // the configuration's, comma-separated
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("expected"); // "vpn" or "direct", then the rule if any
        const QString all = QStringLiteral("0.0.0.0/0,::/0,10.77.0.0/24");
        const QStringList except{"site.example", "*.wild.example", "198.51.100.0/24",
                                 "198.51.100.128/25", "set:lan"};
        auto row = [](const char* name, const QString& mode, const QStringList& rules,
                      const QString& networks, const char* host, const char* expected) {
            QTest::newRow(name) << mode << rules << networks << QString::fromLatin1(host)
                                << QString::fromLatin1(expected);
        };
        row("all: everything", "all", except, all, "198.51.100.7", "vpn");
        row("all: own network wins", "all", except, all, "192.168.231.9", "direct");
        row("all: outside the configuration", "all", {}, "10.77.0.0/24", "8.8.8.8", "direct");
        row("except: subnet", "except", except, all, "198.51.100.7", "direct 198.51.100.0/24");
        row("except: longer subnet", "except", except, all, "198.51.100.200",
            "direct 198.51.100.128/25");
        row("except: tunnel network inside the preset", "except", except, all, "10.77.0.9", "vpn");
        row("except: preset", "except", except, all, "10.1.2.3", "direct set:lan");
        row("except: preset v6", "except", except, all, "fe80::1", "direct set:lan");
        row("except: a site's address", "except", except, all, "203.0.113.5",
            "direct site.example");
        row("except: site by name", "except", except, all, "site.example", "direct site.example");
        row("except: wildcard by name", "except", except, all, "a.b.wild.example",
            "direct *.wild.example");
        row("except: suffix is not below", "except", except, all, "notwild.example", "vpn");
        row("except: public", "except", except, all, "8.8.8.8", "vpn");
        row("except: listed everything", "except", {"0.0.0.0/0"}, all, "8.8.8.8",
            "direct 0.0.0.0/0");
        row("only: listed", "only", except, all, "198.51.100.7", "vpn 198.51.100.0/24");
        row("only: site", "only", except, all, "203.0.113.5", "vpn site.example");
        row("only: own network wins", "only", {"192.168.0.0/16"}, all, "192.168.231.9",
            "direct 192.168.0.0/16");
        row("only: other", "only", except, all, "8.8.8.8", "direct");
    }
    void explained() {
        QFETCH(QString, mode);
        QFETCH(QStringList, rules);
        QFETCH(QString, networks);
        QFETCH(QString, host);
        QFETCH(QString, expected);
        QStringList sets;
        if (rules.removeAll(QStringLiteral("set:lan")))
            sets << QStringLiteral("lan");
        RoutingSettings settings = RoutingSettings::fromJson(Json{{"mode", mode.toStdString()}})
                                       .copyWith({}, {}, rules, sets);
        std::vector<IpPrefix> tunnel;
        for (const auto& n : networks.split(QLatin1Char(',')))
            tunnel.push_back(*IpPrefix::parse(n));
        QMap<QString, QStringList> sites;
        for (const auto& name : siteNames(settings))
            sites.insert(name, {QStringLiteral("203.0.113.5")});
        const std::vector<IpPrefix> own{*IpPrefix::parse(QStringLiteral("192.168.231.0/24"))};
        const RoutePlan plan = planRoutes(tunnel, settings, sites);
        const QStringList ips = isIpAddress(host) ? QStringList{host} : QStringList{};
        const Verdict v = explain(plan, host, ips, own);
        QString got = v.viaTunnel ? QStringLiteral("vpn") : QStringLiteral("direct");
        if (v.rule)
            got += QLatin1Char(' ') + *v.rule;
        QCOMPARE(got, expected);
    }

    // The liveness check tick by tick: "time rx handshake" per step, and the action each gives.
    void liveness_data() {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("actions");
        // A quiet tunnel is probed after 2 s; the passive keepalive (32 bytes) answers it.
        QTest::newRow("idle, answered")
            << QStringList{"1000 500 100",  "2000 500 100",  "12000 500 100",
                           "12500 532 100", "14000 532 100", "14500 532 100"}
            << "none probe none none none probe";
        // Nothing back: a fresh handshake 11 s after the probe, broken 6 s later.
        QTest::newRow("dead") << QStringList{"2000 500 100", "12900 500 100", "13000 500 100",
                                             "18900 500 100", "19000 500 100"}
                              << "probe none reHandshake none broken";
        // The server's own handshake initiations are no answer.
        QTest::newRow("initiations only")
            << QStringList{"2000 500 100", "5000 648 100", "10000 944 100", "13000 944 100"}
            << "probe none none reHandshake";
        // The fresh peers count from zero; their handshake is the answer.
        QTest::newRow("fresh handshake")
            << QStringList{"2000 500 100", "13000 500 100", "14000 0 0",
                           "15000 92 180", "16000 92 180",  "17000 92 180"}
            << "probe reHandshake none none none probe";
        // Data keeps coming: never a probe.
        QTest::newRow("busy") << QStringList{"2000 900 100", "4000 1900 100", "6000 2900 100"}
                              << "none none none";
    }

    void liveness() {
        QFETCH(QStringList, steps);
        QFETCH(QString, actions);
        Liveness check(LivenessTimes{2000, 11000, 6000});
        check.reset(0, WgDeviceStatus{500, 0, 100, 0});
        QStringList got;
        for (const QString& step : steps) {
            const QStringList v = step.split(QLatin1Char(' '));
            const WgDeviceStatus status{v[1].toULongLong(), 0, v[2].toLongLong(), 0};
            switch (check.update(v[0].toLongLong(), status)) {
            case Liveness::Action::none:
                got << "none";
                break;
            case Liveness::Action::probe:
                got << "probe";
                break;
            case Liveness::Action::reHandshake:
                got << "reHandshake";
                break;
            case Liveness::Action::broken:
                got << "broken";
                break;
            }
        }
        QCOMPARE(got.join(QLatin1Char(' ')), actions);
    }

    // Probes go to the server's likely own address, always one the tunnel sends to that peer.
    void probeTargets_data() {
        QTest::addColumn<QString>("iface");
        QTest::addColumn<QString>("allowed");
        QTest::addColumn<QString>("target");
        QTest::newRow("DNS in the tunnel") << "Address = 10.8.0.5/32\nDNS = 10.8.0.1"
                                           << "0.0.0.0/0"
                                           << "10.8.0.1/32";
        QTest::newRow("DNS outside") << "Address = 10.8.0.5/32\nDNS = 1.1.1.1"
                                     << "10.8.0.0/24"
                                     << "10.8.0.1/32";
        QTest::newRow("our address is .1") << "Address = 10.8.0.1/32"
                                           << "10.8.0.0/24"
                                           << "10.8.0.2/32";
        QTest::newRow("only a remote network") << "Address = 10.8.0.5/32"
                                               << "192.168.5.0/24"
                                               << "192.168.5.1/32";
        QTest::newRow("IPv6 only") << "Address = fd00::5/128"
                                   << "::/0"
                                   << "fd00::1/128";
    }

    void probeTargets() {
        QFETCH(QString, iface);
        QFETCH(QString, allowed);
        QFETCH(QString, target);
        const auto got = probeTarget(
            setupOf(conf(iface, "Endpoint = 192.0.2.1:51820\nAllowedIPs = " + allowed)));
        QVERIFY(got);
        QCOMPARE(got->text(), target);
    }
};

QTEST_MAIN(TestWgSetup)
#include "tst_wg_setup.moc"
