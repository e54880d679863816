// The service's key pairs, account configs, routing rules, explain and ping, over the real socket.
#include "service/service_harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

using namespace kavro;
using namespace kavro::test;

class TstServiceKeysRouting : public QObject, private ServiceFixture {
    Q_OBJECT

private slots:
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    void genkeyAndUpsert();
    void routingRules_data();
    void routingRules();
    void explain_data();
    void explain();
    void ping();
};

void TstServiceKeysRouting::genkeyAndUpsert() {
    Client c(_socketPath);
    Json k1 = c.call("genkey")["result"];
    Json k2 = c.call("genkey")["result"];
    QString keyId = str(k1["key_id"]);
    QVERIFY(keyId != str(k2["key_id"]));
    QCOMPARE(QByteArray::fromBase64(str(k1["public_key"]).toLatin1()).size(), 32);
    QVERIFY(str(k1["public_key"]) != str(k2["public_key"]));
    QString keyFile = _stateDir + "/keys/" + QString::number(getuid()) + "/" + keyId;
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(keyFile).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0600u);
    QByteArray priv = test::readAll(keyFile).trimmed();
    QCOMPARE(QByteArray::fromBase64(priv).size(), 32);

    Json input = {{"key_id", keyId.toStdString()},
                  {"remote_id", "r-1"},
                  {"name", "Laptop"},
                  {"country", "nl"},
                  {"city", nullptr},
                  {"address", "10.66.0.7/32"},
                  {"preshared_key", kPeerB},
                  {"expires_at", "2030-01-02T03:04:05.000Z"},
                  {"node",
                   {{"endpoint", "nl1.example.net:51820"},
                    {"public_key", kPeerA},
                    {"dns", {"1.1.1.1"}},
                    {"mtu", 1380},
                    {"params", {{"jc", 4}, {"Jmin", 10}, {"jmax", 50}, {"h1", "100-200"}}}}},
                  {"obfuscation", {{"quic", Json::object()}, {"dns", Json::object()}}}};
    Json r = c.call("upsert_app_config", input);
    QVERIFY2(r.value("ok", false), r.dump().c_str());
    Json m = r["result"]["config"];
    QCOMPARE(str(m["source"]), QStringLiteral("account"));
    QCOMPARE(str(m["remote_id"]), QStringLiteral("r-1"));
    QCOMPARE(str(m["name"]), QStringLiteral("Laptop"));
    QCOMPARE(str(m["country"]), QStringLiteral("nl"));
    QVERIFY(m["city"].is_null());
    QCOMPARE(str(m["endpoint"]), QStringLiteral("nl1.example.net:51820"));
    QCOMPARE(str(m["address"]), QStringLiteral("10.66.0.7/32"));
    QCOMPARE(str(m["version"]), QStringLiteral("2.0"));
    QCOMPARE(str(m["expires_at"]), QStringLiteral("2030-01-02T03:04:05.000Z"));
    QVERIFY(m["full_tunnel"].get<bool>());
    QByteArray stored = test::readAll(_stateDir + "/accounts/0.json");
    QVERIFY(stored.contains("PrivateKey = " + priv));

    // A refresh without key_id keeps the id and the key, and takes the new node data.
    input.erase("key_id");
    input["node"]["endpoint"] = "nl2.example.net:51820";
    input["expires_at"] = nullptr;
    Json r2 = c.call("upsert_app_config", input);
    QVERIFY2(r2.value("ok", false), r2.dump().c_str());
    QCOMPARE(str(r2["result"]["config"]["id"]), str(m["id"]));
    QCOMPARE(str(r2["result"]["config"]["endpoint"]), QStringLiteral("nl2.example.net:51820"));
    QVERIFY(r2["result"]["config"]["expires_at"].is_null());
    QCOMPARE(str(r2["result"]["config"]["created_at"]), str(m["created_at"]));
    stored = test::readAll(_stateDir + "/accounts/0.json");
    QVERIFY(stored.contains("PrivateKey = " + priv));
    QCOMPARE(c.call("list")["result"]["configs"].size(), 1u);

    struct Case {
        const char* what;
        Json change;
        const char* code;
    };
    const Case cases[] = {
        {"unknown remote", {{"remote_id", "r-404"}}, "config_not_found"},
        {"unknown key", {{"key_id", "0123456789abcdef0123456789abcdef"}}, "key_not_found"},
        {"key id as a path", {{"key_id", "../configs.json"}}, "key_not_found"},
        {"no node", {{"node", nullptr}}, "bad_args"},
        {"line injection", {{"address", "10.0.0.2/32\nPostUp = rm -rf /"}}, "bad_args"},
        {"unknown param",
         {{"node", {{"endpoint", "a:1"}, {"public_key", kPeerA}, {"params", {{"PostUp", 1}}}}}},
         "bad_args"},
        {"bad node key",
         {{"node", {{"endpoint", "a:1"}, {"public_key", "short"}}}},
         "invalid_config"},
    };
    for (const auto& cs : cases) {
        Json bad = input;
        for (const auto& [k, v] : cs.change.items())
            bad[k] = v;
        QCOMPARE(str(c.call("upsert_app_config", bad)["error"]["code"]),
                 QString::fromLatin1(cs.code));
    }
    QVERIFY(!QFileInfo::exists(_stateDir + "/configs.json.corrupt"));
}

void TstServiceKeysRouting::routingRules_data() {
    QTest::addColumn<QString>("rule");
    QTest::addColumn<bool>("accepted");
    for (const char* ok : {"example.com", "*.example.com", "localhost", "a-b.c-d.io", "10.0.0.0/8",
                           "192.168.1.1", "2001:db8::/32", "::1", "0.0.0.0/0", "fe80::/10"})
        QTest::newRow(ok) << QString::fromLatin1(ok) << true;
    for (const char* bad : {"", "exa mple.com", "*.", "*", "**.a.com", "a.*.com", "10.0.0.0/33",
                            "2001:db8::/129", "300.1.1.1", "1.2.3", "-a.com", "a..com",
                            "http://a.com", "10.0.0.0/", "a.com/8", "10.0.0.0/-1"})
        QTest::newRow(bad[0] ? bad : "empty") << QString::fromLatin1(bad) << false;
}

void TstServiceKeysRouting::routingRules() {
    QFETCH(QString, rule);
    QFETCH(bool, accepted);
    Client c(_socketPath);
    Client events(_socketPath);
    QVERIFY(!events.subscribe().is_discarded());
    Json before = c.call("get_routing")["result"];
    QCOMPARE(QString::fromStdString(before.dump()),
             QStringLiteral(R"({"mode":"except","apps":[],"rules":[],"sets":[]})"));
    Json settings = {{"mode", "only"},
                     {"apps", {"/usr/bin/x"}},
                     {"rules", {"keep.example", rule.toStdString()}},
                     {"sets", Json::array()}};
    Json r = c.call("set_routing", settings);
    if (accepted) {
        QVERIFY2(r.value("ok", false), r.dump().c_str());
        QCOMPARE(QString::fromStdString(c.call("get_routing")["result"].dump()),
                 QString::fromStdString(settings.dump()));
        QCOMPARE(QString::fromStdString(events.event("routing").dump()),
                 QStringLiteral(R"({"active":true,"error":null})"));
    } else {
        QCOMPARE(str(r["error"]["code"]), QStringLiteral("bad_args"));
        QCOMPARE(str(r["error"]["details"]["rule"]), rule);
        QCOMPARE(c.call("get_routing")["result"].dump(), before.dump());
    }
}

void TstServiceKeysRouting::explain_data() {
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("via");
    QTest::addColumn<QString>("rule"); // empty: null
    const QString except =
        R"({"mode":"except","rules":["example.com","*.corp.example","203.0.113.0/24","2001:db8::1","127.0.0.0/8"],"sets":["lan"]})";
    QTest::newRow("exact name") << except << "example.com"
                                << "direct"
                                << "example.com";
    QTest::newRow("exact name, any case") << except << "Example.COM."
                                          << "direct"
                                          << "example.com";
    QTest::newRow("plain rule is exact") << except << "www.example.com"
                                         << "vpn"
                                         << "";
    QTest::newRow("wildcard base") << except << "corp.example"
                                   << "direct"
                                   << "*.corp.example";
    QTest::newRow("wildcard deep") << except << "a.b.corp.example"
                                   << "direct"
                                   << "*.corp.example";
    QTest::newRow("wildcard suffix only") << except << "notcorp.example"
                                          << "vpn"
                                          << "";
    QTest::newRow("subnet") << except << "203.0.113.7"
                            << "direct"
                            << "203.0.113.0/24";
    QTest::newRow("v6 address") << except << "2001:db8:0::1"
                                << "direct"
                                << "2001:db8::1";
    QTest::newRow("lan v4") << except << "192.168.1.10"
                            << "direct"
                            << "set:lan";
    QTest::newRow("lan link-local v6") << except << "fe80::1"
                                       << "direct"
                                       << "set:lan";
    QTest::newRow("public") << except << "8.8.8.8"
                            << "vpn"
                            << "";
    QTest::newRow("name via its ips") << except << "localhost"
                                      << "direct"
                                      << "127.0.0.0/8";
    QTest::newRow("lan without set") << R"({"mode":"except","rules":[]})"
                                     << "10.1.2.3"
                                     << "vpn"
                                     << "";
    const QString only = R"({"mode":"only","rules":["example.com","10.0.0.0/8"],"sets":["lan"]})";
    QTest::newRow("only, listed name") << only << "example.com"
                                       << "vpn"
                                       << "example.com";
    QTest::newRow("only, listed net") << only << "10.1.2.3"
                                      << "vpn"
                                      << "10.0.0.0/8";
    QTest::newRow("only, other") << only << "8.8.8.8"
                                 << "direct"
                                 << "";
    QTest::newRow("all") << R"({"mode":"all","rules":["example.com"],"sets":["lan"]})"
                         << "example.com"
                         << "vpn"
                         << "";
    QTest::newRow("not a host") << except << "not a host!"
                                << "bad_args"
                                << "";
    QTest::newRow("empty host") << except << ""
                                << "bad_args"
                                << "";
}

void TstServiceKeysRouting::explain() {
    QFETCH(QString, settings);
    QFETCH(QString, host);
    QFETCH(QString, via);
    QFETCH(QString, rule);
    Client c(_socketPath);
    Json set = c.call("set_routing", Json::parse(settings.toStdString()));
    QVERIFY2(set.value("ok", false), set.dump().c_str());
    Json r = c.call("explain", {{"host", host.toStdString()}});
    if (via == "bad_args") {
        QCOMPARE(str(r["error"]["code"]), via);
        return;
    }
    QVERIFY2(r.value("ok", false), r.dump().c_str());
    QCOMPARE(str(r["result"]["via"]), via);
    QCOMPARE(str(r["result"]["rule"]), rule);
    QCOMPARE(r["result"]["rule"].is_null(), rule.isEmpty());
    QVERIFY(r["result"]["ips"].is_array());
    if (host == "localhost")
        QVERIFY(r["result"]["ips"].dump().find("127.0.0.1") != std::string::npos);
}

void TstServiceKeysRouting::ping() {
    Client c(_socketPath);
    QString local = importOk(c, conf(kPrivA, kPeerA, "127.0.0.1:51820"));
    // A documentation address nobody answers for (TEST-NET-2; TEST-NET-1's .1 is a gateway on
    // some build machines).
    QString testNet = importOk(c, conf(kPrivB, kPeerB, "198.51.100.1:51820"));
    QElapsedTimer t;
    t.start();
    Json r =
        c.call("ping", {{"config_ids", {local.toStdString(), testNet.toStdString(), "unknown"}}});
    QVERIFY(t.elapsed() < 4000); // probes run side by side with a 2 s limit each
    Json results = r["result"]["results"];
    QCOMPARE(results.size(), 3u);
    QCOMPARE(str(results[0]["config_id"]), local);
    QVERIFY2(results[0]["ping_ms"].is_number(), r.dump().c_str());
    QVERIFY(results[0]["ping_ms"].get<double>() >= 0 && results[0]["ping_ms"].get<double>() < 500);
    QCOMPARE(str(results[1]["config_id"]), testNet);
    QVERIFY(results[1]["ping_ms"].is_null());
    QVERIFY(results[2]["ping_ms"].is_null());
    QCOMPARE(str(c.call("ping", {{"config_ids", "x"}})["error"]["code"]),
             QStringLiteral("bad_args"));
    QCOMPARE(c.call("ping", {{"config_ids", Json::array()}})["result"]["results"].size(), 0u);
}

QTEST_MAIN(TstServiceKeysRouting)
#include "tst_service_keys_routing.moc"
