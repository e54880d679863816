#include "tunnel/models.h"

#include <QTest>

using namespace kavro;

namespace {

Json parse(const char* text) {
    return Json::parse(text);
}

QString dumpOf(const Json& j) {
    return QString::fromStdString(j.dump());
}

QDateTime utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

} // namespace

class TstModels : public QObject {
    Q_OBJECT

private slots:
    void stateDefaults();
    void statePhase_data();
    void statePhase();
    void stateRoundTrip();
    void stateToJsonOrder();

    void dates_data();
    void dates();
    void isoWriting();

    void statsNumbers_data();
    void statsNumbers();

    void configDefaults();
    void configFull();
    void configSource_data();
    void configSource();
    void configNullables();
    void configToJsonOrder();
    void daysLeft_data();
    void daysLeft();

    void routingSettings();
    void routingCopyWith();
    void routingStatus_data();
    void routingStatus();
    void verdict_data();
    void verdict();

    void malformed_data();
    void malformed();
};

void TstModels::stateDefaults() {
    auto s = TunnelState::fromJson(Json::object());
    QCOMPARE(s.phase, TunnelPhase::off);
    QVERIFY(!s.configId);
    QVERIFY(!s.since);
    QVERIFY(!s.error);
    QCOMPARE(s, TunnelState());
}

void TstModels::statePhase_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<TunnelPhase>("phase");
    QTest::newRow("off") << R"({"state":"off"})" << TunnelPhase::off;
    QTest::newRow("connecting") << R"({"state":"connecting"})" << TunnelPhase::connecting;
    QTest::newRow("on") << R"({"state":"on"})" << TunnelPhase::on;
    QTest::newRow("disconnecting") << R"({"state":"disconnecting"})" << TunnelPhase::disconnecting;
    QTest::newRow("error") << R"({"state":"error"})" << TunnelPhase::error;
    QTest::newRow("unknown name") << R"({"state":"paused"})" << TunnelPhase::off;
    QTest::newRow("wrong case") << R"({"state":"ON"})" << TunnelPhase::off;
}

void TstModels::statePhase() {
    QFETCH(QString, json);
    QFETCH(TunnelPhase, phase);
    QCOMPARE(TunnelState::fromJson(Json::parse(json.toStdString())).phase, phase);
}

void TstModels::stateRoundTrip() {
    auto j = parse(R"({"state":"error","config_id":"c1","since":"2024-05-01T10:00:00.250Z",)"
                   R"("error":{"code":"handshake_timeout","message":"no answer"}})");
    auto s = TunnelState::fromJson(j);
    QCOMPARE(s.phase, TunnelPhase::error);
    QCOMPARE(s.configId, QString("c1"));
    QCOMPARE(s.since, utc(2024, 5, 1, 10, 0, 0, 250));
    QVERIFY(s.error);
    QCOMPARE(s.error->code, QString("handshake_timeout"));
    QCOMPARE(s.error->message, QString("no answer"));
    QCOMPARE(dumpOf(s.toJson()), dumpOf(j));
    QCOMPARE(TunnelState::fromJson(s.toJson()), s);

    // A non-object error is absent; an error object without members takes the defaults.
    QVERIFY(!TunnelState::fromJson(parse(R"({"error":"boom"})")).error);
    auto empty = TunnelState::fromJson(parse(R"({"error":{}})")).error;
    QVERIFY(empty);
    QCOMPARE(empty->code, QString("unknown"));
    QCOMPARE(empty->message, QString());
}

void TstModels::stateToJsonOrder() {
    TunnelState s;
    QCOMPARE(QString::fromStdString(s.toJson().dump()),
             QString(R"({"state":"off","config_id":null,"since":null,"error":null})"));
}

void TstModels::dates_data() {
    QTest::addColumn<QString>("value"); // JSON text
    QTest::addColumn<QDateTime>("expected");
    QTest::newRow("utc with ms") << R"("2024-01-02T03:04:05.678Z")"
                                 << utc(2024, 1, 2, 3, 4, 5, 678);
    QTest::newRow("utc without ms") << R"("2024-01-02T03:04:05Z")" << utc(2024, 1, 2, 3, 4, 5);
    QTest::newRow("offset") << R"("2024-01-02T05:04:05+02:00")" << utc(2024, 1, 2, 3, 4, 5);
    QTest::newRow("garbage") << R"("yesterday")" << QDateTime();
    QTest::newRow("empty text") << R"("")" << QDateTime();
    QTest::newRow("number") << "1704164645" << QDateTime();
    QTest::newRow("null") << "null" << QDateTime();
    QTest::newRow("object") << "{}" << QDateTime();
}

void TstModels::dates() {
    QFETCH(QString, value);
    QFETCH(QDateTime, expected);
    auto got = parseIsoDate(Json::parse(value.toStdString()));
    if (!expected.isValid()) {
        QVERIFY(!got);
        // Unreadable dates never fail a record, they count as absent.
        Json state = {{"since", Json::parse(value.toStdString())}};
        QVERIFY(!TunnelState::fromJson(state).since);
        return;
    }
    QVERIFY(got);
    QCOMPARE(*got, expected);
    QCOMPARE(got->timeSpec(), Qt::UTC);
}

void TstModels::isoWriting() {
    QCOMPARE(isoUtc(utc(2024, 1, 2, 3, 4, 5)), QString("2024-01-02T03:04:05.000Z"));
    QDateTime plus3(QDate(2024, 1, 2), QTime(6, 4, 5, 7), Qt::OffsetFromUTC, 3 * 3600);
    QCOMPARE(isoUtc(plus3), QString("2024-01-02T03:04:05.007Z"));
}

void TstModels::statsNumbers_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<qint64>("rxBps");
    QTest::addColumn<qint64>("txBytes");
    QTest::addColumn<qint64>("ping"); // -1: absent
    QTest::newRow("empty") << "{}" << qint64(0) << qint64(0) << qint64(-1);
    QTest::newRow("fraction cut") << R"({"rx_bps":1500.9,"tx_bytes":7.99,"ping_ms":12.7})"
                                  << qint64(1500) << qint64(7) << qint64(12);
    QTest::newRow("negative toward zero")
        << R"({"rx_bps":-2.5})" << qint64(-2) << qint64(0) << qint64(-1);
    QTest::newRow("null ping") << R"({"ping_ms":null})" << qint64(0) << qint64(0) << qint64(-1);
    QTest::newRow("huge saturates")
        << R"({"rx_bps":1e300,"tx_bytes":18446744073709551615})"
        << std::numeric_limits<qint64>::max() << std::numeric_limits<qint64>::max() << qint64(-1);
}

void TstModels::statsNumbers() {
    QFETCH(QString, json);
    QFETCH(qint64, rxBps);
    QFETCH(qint64, txBytes);
    QFETCH(qint64, ping);
    auto s = TunnelStats::fromJson(Json::parse(json.toStdString()));
    QCOMPARE(s.rxBps, rxBps);
    QCOMPARE(s.txBytes, txBytes);
    QCOMPARE(s.pingMs.value_or(-1), ping);
}

void TstModels::configDefaults() {
    QDateTime now = utc(2024, 3, 1, 12);
    auto m = ConfigMeta::fromJson(parse(R"({"id":"abc"})"), now);
    QCOMPARE(m.id, QString("abc"));
    QCOMPARE(m.name, QString());
    QCOMPARE(m.endpoint, QString());
    QCOMPARE(m.address, QString());
    QCOMPARE(m.source, ConfigSource::imported);
    QCOMPARE(m.version, QString("wg"));
    QCOMPARE(m.fullTunnel, true);
    QVERIFY(!m.remoteId && !m.country && !m.city && !m.expiresAt);
    QCOMPARE(m.createdAt, now);
    QVERIFY(!m.daysLeft(now));
}

void TstModels::configFull() {
    auto j = parse(
        R"({"id":"x1","name":"Work","source":"account","remote_id":"r-9",)"
        R"("country":"de","city":"Berlin","endpoint":"1.2.3.4:51820","version":"1.5",)"
        R"("address":"10.8.0.2/32","full_tunnel":false,)"
        R"("expires_at":"2025-01-01T00:00:00.000Z","created_at":"2024-01-01T00:00:00.000Z"})");
    auto m = ConfigMeta::fromJson(j);
    QCOMPARE(m.name, QString("Work"));
    QCOMPARE(m.source, ConfigSource::account);
    QCOMPARE(m.remoteId, QString("r-9"));
    QCOMPARE(m.country, QString("de"));
    QCOMPARE(m.city, QString("Berlin"));
    QCOMPARE(m.version, QString("1.5"));
    QCOMPARE(m.fullTunnel, false);
    QCOMPARE(m.expiresAt, utc(2025, 1, 1));
    QCOMPARE(m.createdAt, utc(2024, 1, 1));
    QCOMPARE(dumpOf(m.toJson()), dumpOf(j));
    QCOMPARE(ConfigMeta::fromJson(m.toJson()), m);
}

void TstModels::configSource_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<ConfigSource>("expected");
    QTest::newRow("account") << "account" << ConfigSource::account;
    QTest::newRow("imported") << "imported" << ConfigSource::imported;
    QTest::newRow("capital A") << "Account" << ConfigSource::imported;
    QTest::newRow("other") << "qr" << ConfigSource::imported;
}

void TstModels::configSource() {
    QFETCH(QString, source);
    QFETCH(ConfigSource, expected);
    Json j = {{"id", "1"}, {"source", source.toStdString()}};
    QCOMPARE(ConfigMeta::fromJson(j).source, expected);
}

void TstModels::configNullables() {
    auto m = ConfigMeta::fromJson(
        parse(R"({"id":"n","name":null,"remote_id":null,"country":null,"city":null,)"
              R"("endpoint":null,"version":null,"address":null,"full_tunnel":null,)"
              R"("expires_at":null,"created_at":"broken"})"),
        utc(2024, 6, 1));
    QCOMPARE(m.name, QString());
    QCOMPARE(m.endpoint, QString());
    QCOMPARE(m.version, QString("wg"));
    QCOMPARE(m.fullTunnel, true);
    QVERIFY(!m.remoteId && !m.country && !m.city && !m.expiresAt);
    QCOMPARE(m.createdAt, utc(2024, 6, 1)); // unreadable counts as absent
}

void TstModels::configToJsonOrder() {
    ConfigMeta m;
    m.id = "i";
    m.createdAt = utc(2024, 2, 3, 4, 5, 6, 7);
    QCOMPARE(QString::fromStdString(m.toJson().dump()),
             QString(R"({"id":"i","name":"","source":"imported","remote_id":null,"country":null,)"
                     R"("city":null,"endpoint":"","version":"wg","address":"","full_tunnel":true,)"
                     R"("expires_at":null,"created_at":"2024-02-03T04:05:06.007Z"})"));
}

void TstModels::daysLeft_data() {
    QTest::addColumn<qint64>("secondsLeft");
    QTest::addColumn<int>("days");
    QTest::newRow("23h59m") << qint64(23 * 3600 + 59 * 60) << 1;
    QTest::newRow("24h") << qint64(24 * 3600) << 1;
    QTest::newRow("25h") << qint64(25 * 3600) << 2;
    QTest::newRow("40 min") << qint64(40 * 60) << 0;
    QTest::newRow("exactly now") << qint64(0) << 0;
    QTest::newRow("past") << qint64(-5 * 86400) << 0;
    QTest::newRow("30 days") << qint64(30 * 86400) << 30;
}

void TstModels::daysLeft() {
    QFETCH(qint64, secondsLeft);
    QFETCH(int, days);
    QDateTime now = utc(2024, 7, 1, 9, 30);
    ConfigMeta m;
    m.expiresAt = now.addSecs(secondsLeft);
    QCOMPARE(m.daysLeft(now), std::optional<int>(days));
}

void TstModels::routingSettings() {
    auto none = RoutingSettings::fromJson(Json::object());
    QCOMPARE(none.mode, RoutingMode::except);
    QVERIFY(none.apps.isEmpty() && none.rules.isEmpty() && none.sets.isEmpty());
    QCOMPARE(RoutingSettings::fromJson(parse(R"({"mode":"sideways"})")).mode, RoutingMode::except);

    auto j = parse(R"({"mode":"only","apps":["/usr/bin/a"],"rules":["x.com","10.0.0.0/8"],)"
                   R"("sets":["lan"]})");
    auto r = RoutingSettings::fromJson(j);
    QCOMPARE(r.mode, RoutingMode::only);
    QCOMPARE(r.rules, QStringList({"x.com", "10.0.0.0/8"}));
    QCOMPARE(dumpOf(r.toJson()), dumpOf(j));
    QCOMPARE(QString::fromStdString(RoutingSettings().toJson().dump()),
             QString(R"({"mode":"except","apps":[],"rules":[],"sets":[]})"));
}

void TstModels::routingCopyWith() {
    RoutingSettings base;
    base.rules = {"a.com"};
    base.sets = {"lan"};
    auto c = base.copyWith(RoutingMode::all, std::nullopt, QStringList{"b.com"});
    QCOMPARE(c.mode, RoutingMode::all);
    QCOMPARE(c.rules, QStringList{"b.com"});
    QCOMPARE(c.sets, QStringList{"lan"});
    QCOMPARE(base.copyWith(), base);
}

void TstModels::routingStatus_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("code");  // empty: absent
    QTest::addColumn<QString>("owner"); // empty: absent
    QTest::newRow("working") << R"({"active":true,"error":null})"
                             << ""
                             << "";
    QTest::newRow("no error member") << R"({"active":true})"
                                     << ""
                                     << "";
    QTest::newRow("busy") << R"({"active":false,"error":{"code":"split_driver_busy",)"
                             R"("message":"m","details":{"owner":"Other.exe"}}})"
                          << "split_driver_busy"
                          << "Other.exe";
    QTest::newRow("code without details") << R"({"error":{"code":"x"}})"
                                          << "x"
                                          << "";
}

void TstModels::routingStatus() {
    QFETCH(QString, json);
    QFETCH(QString, code);
    QFETCH(QString, owner);
    auto s = RoutingStatus::fromJson(Json::parse(json.toStdString()));
    QCOMPARE(s.code.value_or(QString()), code);
    QCOMPARE(s.owner.value_or(QString()), owner);
}

void TstModels::verdict_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("viaTunnel");
    QTest::addColumn<QString>("rule");
    QTest::newRow("direct") << R"({"via":"direct","rule":"*.lan","ips":[]})" << false << "*.lan";
    QTest::newRow("vpn") << R"({"via":"vpn","rule":null})" << true << "";
    QTest::newRow("empty") << "{}" << true << "";
}

void TstModels::verdict() {
    QFETCH(QString, json);
    QFETCH(bool, viaTunnel);
    QFETCH(QString, rule);
    auto v = RoutingVerdict::fromJson(Json::parse(json.toStdString()));
    QCOMPARE(v.viaTunnel, viaTunnel);
    QCOMPARE(v.rule.value_or(QString()), rule);
}

void TstModels::malformed_data() {
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("json");
    QTest::newRow("state not object") << "state"
                                      << "[]";
    QTest::newRow("state number") << "state"
                                  << R"({"state":3})";
    QTest::newRow("state null") << "state"
                                << R"({"state":null})";
    QTest::newRow("config_id number") << "state"
                                      << R"({"config_id":7})";
    QTest::newRow("error code number") << "state"
                                       << R"({"error":{"code":1}})";
    QTest::newRow("stats text") << "stats"
                                << R"({"rx_bps":"12"})";
    QTest::newRow("stats ping bool") << "stats"
                                     << R"({"ping_ms":true})";
    QTest::newRow("config no id") << "config"
                                  << R"({"name":"x"})";
    QTest::newRow("config id null") << "config"
                                    << R"({"id":null})";
    QTest::newRow("config name number") << "config"
                                        << R"({"id":"1","name":5})";
    QTest::newRow("config source number") << "config"
                                          << R"({"id":"1","source":1})";
    QTest::newRow("config full_tunnel text") << "config"
                                             << R"({"id":"1","full_tunnel":"yes"})";
    QTest::newRow("config endpoint array") << "config"
                                           << R"({"id":"1","endpoint":[]})";
    QTest::newRow("routing apps mixed") << "routing"
                                        << R"({"apps":["a",1]})";
    QTest::newRow("routing rules object") << "routing"
                                          << R"({"rules":{}})";
    QTest::newRow("routing mode number") << "routing"
                                         << R"({"mode":2})";
    QTest::newRow("status error text") << "status"
                                       << R"({"error":"bad"})";
    QTest::newRow("status code number") << "status"
                                        << R"({"error":{"code":5}})";
    QTest::newRow("verdict rule number") << "verdict"
                                         << R"({"rule":5})";
}

void TstModels::malformed() {
    QFETCH(QString, record);
    QFETCH(QString, json);
    Json j = Json::parse(json.toStdString());
    auto decode = [&] {
        if (record == "state")
            TunnelState::fromJson(j);
        else if (record == "stats")
            TunnelStats::fromJson(j);
        else if (record == "config")
            ConfigMeta::fromJson(j);
        else if (record == "routing")
            RoutingSettings::fromJson(j);
        else if (record == "status")
            RoutingStatus::fromJson(j);
        else
            RoutingVerdict::fromJson(j);
    };
    QVERIFY_THROWS_EXCEPTION(ModelDecodeError, decode());
}

QTEST_MAIN(TstModels)
#include "tst_models.moc"
