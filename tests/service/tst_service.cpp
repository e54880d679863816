// The service's protocol, configs, tunnel phases and storage, over the real socket.
#include "phase_table.h"
#include "service/service_harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <sys/stat.h>

using namespace kavro;
using namespace kavro::test;

class TstService : public QObject, private ServiceFixture {
    Q_OBJECT

private slots:
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    void hello();
    void importForms_data();
    void importForms();
    void importErrors_data();
    void importErrors();
    void duplicate();
    void listRenameRemove();
    void connectCycle();
    void switchAndRemoveActive();
    void simFailures();
    void phasesAsEveryDriver();
    void persistence();
    void corruptFileSetAside();
    void malformedLines_data();
    void malformedLines();
    void hugeLines();
    void clientLeavesMidRequest();
};

void TstService::hello() {
    Client c(_socketPath);
    Json r = c.call("hello", {{"client_version", "1.0.0"}});
    QCOMPARE(
        QString::fromStdString(r.dump()),
        QStringLiteral(R"({"id":1,"ok":true,"result":{"state":{"state":"off","config_id":null,)"
                       R"("since":null,"error":null},"service_version":"1.0.0","driver":"sim",)"
                       R"("features":[]}})"));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(_socketPath).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0666u); // any local user may connect
    QCOMPARE(::stat(QFile::encodeName(QFileInfo(_socketPath).absolutePath()).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, 0755u);
}

void TstService::importForms_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expectedName");
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("fullTunnel");
    QString plain = conf(kPrivA, kPeerA, "vpn.example.net:51820");
    QTest::newRow("text, no name") << plain << ""
                                   << "vpn.example.net"
                                   << "wg" << true;
    QTest::newRow("text, name") << plain << "  Office  "
                                << "Office"
                                << "wg" << true;
    QTest::newRow("vpn key") << "  " + vpnKey(plain) + "\n"
                             << ""
                             << "vpn.example.net"
                             << "wg" << true;
    QTest::newRow("awg split") << conf(kPrivA, kPeerA, "[2001:db8::1]:443", "10.0.0.0/8",
                                       "Jc = 4\nJmin = 10\nJmax = 50\nS1 = 20\nS2 = 30\n")
                               << ""
                               << "2001:db8::1"
                               << "1.0" << false;
    QTest::newRow("no endpoint")
        << QStringLiteral("[Interface]\nAddress = 10.1.0.2/32\n[Peer]\nPublicKey = %1\n")
               .arg(kPeerA)
        << ""
        << "Config 1"
        << "wg" << false;
}

void TstService::importForms() {
    QFETCH(QString, input);
    QFETCH(QString, name);
    QFETCH(QString, expectedName);
    QFETCH(QString, version);
    QFETCH(bool, fullTunnel);
    Client c(_socketPath);
    Json args = {{"text", input.toStdString()}};
    if (!name.isEmpty())
        args["name"] = name.toStdString();
    Json r = c.call("import_conf", args);
    QVERIFY2(r.value("ok", false), r.dump().c_str());
    Json m = r["result"]["config"];
    QCOMPARE(str(m["name"]), expectedName);
    QCOMPARE(str(m["version"]), version);
    QCOMPARE(m["full_tunnel"].get<bool>(), fullTunnel);
    QCOMPARE(str(m["source"]), QStringLiteral("imported"));
    QVERIFY(QDateTime::fromString(str(m["created_at"]), Qt::ISODateWithMs).isValid());
    QVERIFY(!str(m["id"]).isEmpty());
    Json list = c.call("list")["result"]["configs"];
    QCOMPARE(list.size(), 1u);
    QCOMPARE(list[0].dump(), m.dump());
}

void TstService::importErrors_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("details"); // JSON of the expected details
    QTest::newRow("script hook") << conf(kPrivA, kPeerA, "h:1", "0.0.0.0/0", "PostUp=iptables -F\n")
                                 << "scripts_forbidden"
                                 << R"({"key":"PostUp","line":4})";
    QTest::newRow("script hook in key")
        << vpnKey(conf(kPrivA, kPeerA, "h:1", "0.0.0.0/0", "predown = x\n")) << "scripts_forbidden"
        << R"({"key":"predown","line":4})";
    QTest::newRow("awg 3") << conf(kPrivA, kPeerA, "h:1", "0.0.0.0/0", "J1 = 5\n")
                           << "unsupported_version"
                           << R"({"key":"J1","line":4})";
    QTest::newRow("bad mtu") << conf(kPrivA, kPeerA, "h:1", "0.0.0.0/0", "MTU = 5\n")
                             << "invalid_config"
                             << R"({"key":"MTU","line":4})";
    QTest::newRow("no peer") << "[Interface]\nAddress = 10.0.0.2/32\n"
                             << "invalid_config"
                             << R"({"key":"Peer"})";
    QTest::newRow("syntax") << "[Interface]\nnonsense\n"
                            << "invalid_config"
                            << R"({"line":2})";
    QTest::newRow("bad key") << "vpn://@@@"
                             << "invalid_config"
                             << "{}";
    QTest::newRow("empty key") << "vpn://"
                               << "invalid_config"
                               << "{}";
}

void TstService::importErrors() {
    QFETCH(QString, input);
    QFETCH(QString, code);
    QFETCH(QString, details);
    Client c(_socketPath);
    Json r = c.call("import_conf", {{"text", input.toStdString()}});
    QCOMPARE(r.value("ok", true), false);
    QCOMPARE(str(r["error"]["code"]), code);
    QCOMPARE(QString::fromStdString(r["error"]["details"].dump()), details);
    QVERIFY(!str(r["error"]["message"]).isEmpty());
    QCOMPARE(c.call("list")["result"]["configs"].size(), 0u);
}

void TstService::duplicate() {
    Client c(_socketPath);
    QVERIFY(!importOk(c, conf(kPrivA, kPeerA, "a:1")).isEmpty());
    // Same keys with another endpoint, comments and name: still the same configuration.
    Json again =
        c.call("import_conf", {{"text", ("# copy\n" + conf(kPrivA, kPeerA, "b:2")).toStdString()},
                               {"name", "Copy"}});
    QCOMPARE(str(again["error"]["code"]), QStringLiteral("duplicate"));
    QCOMPARE(
        str(c.call("import_conf",
                   {{"text", vpnKey(conf(kPrivA, kPeerA, "a:1")).toStdString()}})["error"]["code"]),
        QStringLiteral("duplicate"));
    // Another peer or another private key makes a different configuration.
    QVERIFY(!importOk(c, conf(kPrivA, kPeerB, "a:1")).isEmpty());
    QVERIFY(!importOk(c, conf(kPrivB, kPeerA, "a:1")).isEmpty());
    // Without private keys the addresses identify the interface.
    QString noKey =
        QStringLiteral("[Interface]\nAddress = 10.9.0.2/32\n[Peer]\nPublicKey = %1\n").arg(kPeerA);
    QVERIFY(!importOk(c, noKey).isEmpty());
    QCOMPARE(str(c.call("import_conf", {{"text", noKey.toStdString()}})["error"]["code"]),
             QStringLiteral("duplicate"));
}

void TstService::listRenameRemove() {
    Client c(_socketPath);
    Client events(_socketPath);
    QVERIFY(!events.subscribe().is_discarded());
    QString a = importOk(c, conf(kPrivA, kPeerA, "a.example:1"), "A");
    QString b = importOk(c, conf(kPrivB, kPeerB, "b.example:1"), "B");
    Json ev = events.event("configs");
    QCOMPARE(ev.size(), 1u);
    ev = events.event("configs");
    QCOMPARE(ev.size(), 2u);

    Json r = c.call("rename", {{"config_id", a.toStdString()}, {"name", " Home "}});
    QCOMPARE(str(r["result"]["config"]["name"]), QStringLiteral("Home"));
    QCOMPARE(str(events.event("configs")[0]["name"]), QStringLiteral("Home"));
    QCOMPARE(
        str(c.call("rename", {{"config_id", a.toStdString()}, {"name", "   "}})["error"]["code"]),
        QStringLiteral("invalid_name"));
    QCOMPARE(str(c.call("rename", {{"config_id", "nope"}, {"name", "x"}})["error"]["code"]),
             QStringLiteral("config_not_found"));
    QCOMPARE(str(c.call("rename", {{"config_id", a.toStdString()}})["error"]["code"]),
             QStringLiteral("bad_args"));

    QVERIFY(c.call("remove", {{"config_id", a.toStdString()}}).value("ok", false));
    Json list = c.call("list")["result"]["configs"];
    QCOMPARE(list.size(), 1u);
    QCOMPARE(str(list[0]["id"]), b);
    QCOMPARE(events.event("configs").size(), 1u);
    QCOMPARE(str(c.call("remove", {{"config_id", a.toStdString()}})["error"]["code"]),
             QStringLiteral("config_not_found"));
}

void TstService::connectCycle() {
    Client c(_socketPath);
    Client events(_socketPath);
    QCOMPARE(str(events.subscribe()["state"]), QStringLiteral("off")); // the greeting
    QString id = importOk(c, conf(kPrivA, kPeerA, "127.0.0.1:51820"));
    QCOMPARE(str(c.call("connect", {{"config_id", "missing"}})["error"]["code"]),
             QStringLiteral("config_not_found"));

    QVERIFY(c.call("connect", {{"config_id", id.toStdString()}}).value("ok", false));
    Json s = events.event("state");
    QCOMPARE(str(s["state"]), QStringLiteral("connecting"));
    QCOMPARE(str(s["config_id"]), id);
    s = events.event("state");
    QCOMPARE(str(s["state"]), QStringLiteral("on"));
    QVERIFY(QDateTime::fromString(str(s["since"]), Qt::ISODateWithMs).isValid());
    QCOMPARE(str(c.call("hello")["result"]["state"]["state"]), QStringLiteral("on"));

    qint64 lastRx = -1;
    bool sawPing = false;
    for (int i = 0; i < 6; ++i) {
        Json st = events.event("stats");
        QVERIFY(st.is_object());
        QCOMPARE(QString::fromStdString(st.dump()).left(10), QStringLiteral("{\"rx_bps\":"));
        qint64 rx = st["rx_bytes"].get<qint64>();
        QVERIFY(rx > lastRx);
        lastRx = rx;
        QVERIFY(st["tx_bytes"].get<qint64>() > 0);
        QVERIFY(st["ping_ms"].is_null() || st["ping_ms"].is_number());
        sawPing = sawPing || st["ping_ms"].is_number();
        QVERIFY(QDateTime::fromString(str(st["handshake_at"]), Qt::ISODateWithMs).isValid());
    }
    QVERIFY2(sawPing, "the endpoint 127.0.0.1 answers, so stats carry a ping");

    QVERIFY(c.call("disconnect").value("ok", false));
    QCOMPARE(str(events.event("state")["state"]), QStringLiteral("disconnecting"));
    s = events.event("state");
    QCOMPARE(str(s["state"]), QStringLiteral("off"));
    QVERIFY(s["config_id"].is_null());
    // No statistics once the tunnel is off.
    QVERIFY(events.event("stats", 200).is_discarded());
}

void TstService::switchAndRemoveActive() {
    Client c(_socketPath);
    Client events(_socketPath);
    QVERIFY(!events.subscribe().is_discarded());
    QString a = importOk(c, conf(kPrivA, kPeerA, "127.0.0.1:1"));
    QString b = importOk(c, conf(kPrivB, kPeerB, "127.0.0.1:2"));
    c.call("connect", {{"config_id", a.toStdString()}});
    QCOMPARE(str(events.event("state")["state"]), QStringLiteral("connecting"));
    QCOMPARE(str(events.event("state")["state"]), QStringLiteral("on"));

    c.call("connect", {{"config_id", b.toStdString()}});
    const QStringList expected = {"disconnecting " + a, "connecting " + b, "on " + b};
    for (const QString& want : expected) {
        Json s = events.event("state");
        QCOMPARE(str(s["state"]) + " " + str(s["config_id"]), want);
    }

    QVERIFY(c.call("remove", {{"config_id", b.toStdString()}}).value("ok", false));
    QCOMPARE(str(events.event("state")["state"]), QStringLiteral("disconnecting"));
    QCOMPARE(str(events.event("state")["state"]), QStringLiteral("off"));
}

// The phase table every driver keeps, here with the sim driver.
void TstService::phasesAsEveryDriver() {
    Client c(_socketPath);
    Client hooks(_socketPath);
    const QMap<QString, QString> ids{
        {"A", importOk(c, conf(kPrivA, kPeerA, "127.0.0.1:1"))},
        {"B", importOk(c, conf(kPrivB, kPeerB, "127.0.0.1:2"))},
        {"F", importOk(c, conf(kPrivA, kPeerB, "127.0.0.1:3"))},
    };
    QVERIFY(!c.subscribe().is_discarded());
    runPhaseTable(
        c, ids,
        [&hooks] {
            QVERIFY(hooks.call("sim_fail", {{"when", "connect"}}).value("ok", false));
        },
        3000);
}

void TstService::simFailures() {
    Client c(_socketPath);
    Client events(_socketPath);
    QVERIFY(!events.subscribe().is_discarded());
    QString id = importOk(c, conf(kPrivA, kPeerA, "127.0.0.1:1"));

    QVERIFY(c.call("sim_fail", {{"when", "connect"}}).value("ok", false));
    c.call("connect", {{"config_id", id.toStdString()}});
    QCOMPARE(str(events.event("state")["state"]), QStringLiteral("connecting"));
    Json s = events.event("state");
    QCOMPARE(QString::fromStdString(s["error"].dump()),
             QStringLiteral(R"({"code":"handshake_timeout","message":""})"));
    QCOMPARE(str(s["state"]), QStringLiteral("error"));
    QCOMPARE(str(s["config_id"]), id);

    // The failure was for one attempt only; a failure "now" drops a live tunnel.
    c.call("connect", {{"config_id", id.toStdString()}});
    QCOMPARE(str(events.event("state")["state"]), QStringLiteral("connecting"));
    QCOMPARE(str(events.event("state")["state"]), QStringLiteral("on"));
    QVERIFY(c.call("sim_fail", {{"when", "now"}, {"code", "link_lost"}, {"message", "cable"}})
                .value("ok", false));
    s = events.event("state");
    QCOMPARE(str(s["state"]), QStringLiteral("error"));
    QCOMPARE(str(s["config_id"]), id);
    QCOMPARE(QString::fromStdString(s["error"].dump()),
             QStringLiteral(R"({"code":"link_lost","message":"cable"})"));
    QCOMPARE(str(c.call("hello")["result"]["state"]["error"]["code"]), QStringLiteral("link_lost"));

    QCOMPARE(str(c.call("sim_fail", {{"when", "now"}})["error"]["code"]),
             QStringLiteral("not_connected"));
    QCOMPARE(str(c.call("sim_fail", {{"when", "later"}})["error"]["code"]),
             QStringLiteral("bad_args"));
    // Disconnecting from an error clears it.
    c.call("disconnect");
    s = events.event("state");
    QCOMPARE(str(s["state"]), QStringLiteral("off"));
    QVERIFY(s["error"].is_null());
}

void TstService::persistence() {
    Client c(_socketPath);
    importOk(c, conf(kPrivA, kPeerA, "a.example:1"), "A");
    importOk(c, conf(kPrivB, kPeerB, "b.example:1"), "B");
    Json routing = {
        {"mode", "only"}, {"apps", {"/opt/app"}}, {"rules", {"*.example.org"}}, {"sets", {"lan"}}};
    QVERIFY(c.call("set_routing", routing).value("ok", false));
    std::string list = c.call("list")["result"].dump();
    c.socket().disconnectFromServer();

    stop();
    start();
    Client again(_socketPath);
    QCOMPARE(again.call("list")["result"].dump(), list);
    QCOMPARE(again.call("get_routing")["result"].dump(), routing.dump());
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(_stateDir + "/accounts/0.json").constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0600u); // texts hold private keys
    QCOMPARE(QDir(_stateDir).entryList({"*.tmp-*"}, QDir::Files).size(), 0);
}

void TstService::corruptFileSetAside() {
    stop();
    test::writeAll(_stateDir + "/configs.json", "{\"configs\": [ {\"meta\": ");
    test::writeAll(_stateDir + "/routing.json", "{\"mode\": 7}");
    start();
    Client c(_socketPath);
    QCOMPARE(c.call("list")["result"]["configs"].size(), 0u);
    QCOMPARE(str(c.call("get_routing")["result"]["mode"]), QStringLiteral("except"));
    QStringList aside = QDir(_stateDir).entryList({"configs.json.corrupt-*"}, QDir::Files);
    QCOMPARE(aside.size(), 1);
    QCOMPARE(test::readAll(_stateDir + "/" + aside[0]), QByteArray("{\"configs\": [ {\"meta\": "));
    QCOMPARE(QDir(_stateDir).entryList({"routing.json.corrupt-*"}, QDir::Files).size(), 1);
    // New data is stored again in a fresh file.
    QVERIFY(!importOk(c, conf(kPrivA, kPeerA, "a:1")).isEmpty());
    stop();
    QVERIFY2(_stderr.contains("configs.json") && _stderr.contains("corrupt-"), _stderr.constData());
    QVERIFY(_stderr.contains("sim driver: traffic figures are simulated"));
    start();
    Client after(_socketPath);
    QCOMPARE(after.call("list")["result"]["configs"].size(), 1u);
}

void TstService::malformedLines_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("reply"); // expected reply, exact
    const QString badRequest = R"({"id":null,"ok":false,"error":{"code":"bad_request",)";
    QTest::newRow("not json") << QByteArray("hello there") << badRequest;
    QTest::newRow("array") << QByteArray("[1,2]") << badRequest;
    QTest::newRow("no id") << QByteArray(R"({"cmd":"list"})") << badRequest;
    QTest::newRow("text id") << QByteArray(R"({"id":"1","cmd":"list"})") << badRequest;
    QTest::newRow("bad utf-8") << QByteArray("{\"id\":1,\"cmd\":\"\xff\xfe\"}") << badRequest;
    QTest::newRow("no cmd") << QByteArray(R"({"id":4})")
                            << R"({"id":4,"ok":false,"error":{"code":"bad_request",)";
    QTest::newRow("unknown cmd") << QByteArray(R"({"id":5,"cmd":"fly"})")
                                 << R"({"id":5,"ok":false,"error":{"code":"unknown_command",)";
    QTest::newRow("args not object") << QByteArray(R"({"id":6,"cmd":"list","args":[]})")
                                     << R"({"id":6,"ok":false,"error":{"code":"bad_args",)";
    QTest::newRow("wrong arg type")
        << QByteArray(R"({"id":7,"cmd":"connect","args":{"config_id":1}})")
        << R"({"id":7,"ok":false,"error":{"code":"bad_args",)";
    QTest::newRow("subscribe without topics")
        << QByteArray(R"({"id":8,"cmd":"subscribe"})")
        << R"({"id":8,"ok":false,"error":{"code":"bad_args",)";
}

void TstService::malformedLines() {
    QFETCH(QByteArray, line);
    QFETCH(QString, reply);
    Client c(_socketPath);
    c.sendLine(line);
    Json r = c.nextLine();
    QVERIFY(r.is_object());
    QVERIFY2(QString::fromStdString(r.dump()).startsWith(reply), r.dump().c_str());
    QVERIFY(r["error"]["message"].is_string());
    QVERIFY(r["error"]["details"].is_object());
    QCOMPARE(str(c.call("hello")["result"]["service_version"]), QStringLiteral("1.0.0"));
}

// A line past the cap is refused once and skipped as it arrives; the largest legal import
// (256 KiB, every character escaped) still fits.
void TstService::hugeLines() {
    Client c(_socketPath);
    const QByteArray big(10 * 1024 * 1024, 'x');
    c.sendLine(big);
    QCOMPARE(str(c.nextLine(20000)["error"]["code"]), QStringLiteral("request_too_large"));
    QCOMPARE(str(c.call("hello")["result"]["driver"]), QStringLiteral("sim"));

    QByteArray escaped;
    for (int i = 0; i < 256 * 1024; ++i)
        escaped += "\\u0041";
    QByteArray request = R"({"id":77,"cmd":"import_conf","args":{"text":")" + escaped + R"("}})";
    c.sendLine(request);
    Json r = c.nextLine(20000);
    QCOMPARE(r["id"].get<int>(), 77);
    QCOMPARE(str(r["error"]["code"]), QStringLiteral("invalid_config"));
}

void TstService::clientLeavesMidRequest() {
    Client setup(_socketPath);
    QString slow = importOk(setup, conf(kPrivB, kPeerB, "198.51.100.1:51820"));
    {
        Client halfLine(_socketPath);
        halfLine.sendLine(R"({"id":1,"cmd":"li)");
        halfLine.socket().abort();
    }
    {
        // This ping answers after the client is gone.
        Client leaving(_socketPath);
        leaving.sendLine(QByteArray::fromStdString(
            Json{{"id", 2}, {"cmd", "ping"}, {"args", {{"config_ids", {slow.toStdString()}}}}}
                .dump()));
        leaving.socket().abort();
    }
    Client c(_socketPath);
    // Started after the abandoned ping, so it ends after it too.
    Json r = c.call("ping", {{"config_ids", {slow.toStdString()}}});
    QVERIFY(r["result"]["results"][0]["ping_ms"].is_null());
    QCOMPARE(str(c.call("hello")["result"]["state"]["state"]), QStringLiteral("off"));
    QCOMPARE(_proc->state(), QProcess::Running);
}

QTEST_MAIN(TstService)
#include "tst_service.moc"
