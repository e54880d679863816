/*
 * Feeds JSON and plain strings to the account readers and compares the records they return, mostly
 * through tables in which each row fixes one default, limit or conversion. The tables separate two
 * kinds of imperfect input: a missing field takes a default, while a field of the wrong type
 * rejects the whole payload. The configuration rows also pin the exact JSON text built from a
 * server configuration and its node. Only the base URL case touches shared state, since it moves
 * the application paths and loads the settings singleton.
 */
#include "account/account_controller.h"
#include "account/account_models.h"
#include "core/app_paths.h"
#include "core/app_settings.h"
#include "support/test_util.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace kavro;

// The account records and their readers, without any server.
class TestAccountModels : public QObject {
    Q_OBJECT

private slots:
    void subscription_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("daysLeft");
        QTest::addColumn<bool>("active");
        QTest::addColumn<bool>("expiringSoon");
        QTest::newRow("active, 3 days")
            << QByteArray(R"({"status":"active","daysLeft":3})") << "active" << 3 << true << true;
        // Together with the row above this fixes the limit: 3 days left is soon, 4 is not.
        QTest::newRow("active, 4 days")
            << QByteArray(R"({"status":"active","daysLeft":4})") << "active" << 4 << true << false;
        // One day is within the limit, so this shows that expiringSoon() also requires the active
        // status.
        QTest::newRow("pending, 1 day") << QByteArray(R"({"status":"pending","daysLeft":1})")
                                        << "pending" << 1 << false << false;
        // Rounding 3.9 would give 4 and turn expiringSoon off; truncation gives 3 and keeps it on.
        QTest::newRow("fraction truncated")
            << QByteArray(R"({"status":"active","daysLeft":3.9})") << "active" << 3 << true << true;
        // Missing fields are not an error: the status falls back to "pending" and the days to 0.
        QTest::newRow("empty object") << QByteArray("{}") << "pending" << 0 << false << false;
    }
    void subscription() {
        QFETCH(QByteArray, json);
        SubscriptionInfo s = SubscriptionInfo::fromJson(Json::parse(json.toStdString()));
        QTEST(s.status, "status");
        QTEST(s.daysLeft, "daysLeft");
        QTEST(s.active(), "active");
        QTEST(s.expiringSoon(), "expiringSoon");
        QCOMPARE(s.planTitle, QString());
    }

    // Each row puts one value of the wrong type at a different depth, and none may be converted
    // quietly, not even "3" to 3.
    void wrongTypesAreMalformed_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("daysLeft as text") << QByteArray(R"({"subscription":{"daysLeft":"3"}})");
        QTest::newRow("user id as number") << QByteArray(R"({"user":{"id":7}})");
        QTest::newRow("slotsTotal as text") << QByteArray(R"({"slotsTotal":"5"})");
        QTest::newRow("config name as number")
            << QByteArray(R"({"configs":[{"id":"c","deviceName":1}]})");
        QTest::newRow("configs not a list") << QByteArray(R"({"configs":{}})");
        QTest::newRow("autoRenew as text") << QByteArray(R"({"subscription":{"autoRenew":"yes"}})");
    }
    void wrongTypesAreMalformed() {
        QFETCH(QByteArray, json);
        try {
            // Only ApiException is caught below, so a raw type error from the JSON library does
            // not count as a proper refusal.
            SyncPayload::parse(Json::parse(json.toStdString()));
            QFAIL("accepted");
        } catch (const ApiException& e) {
            QCOMPARE(e.code, QStringLiteral("bad_response"));
        }
    }

    void appConfigInput_data() {
        QTest::addColumn<QByteArray>("configJson");
        QTest::addColumn<QByteArray>("nodeJson");
        QTest::addColumn<QString>("keyId");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("new, everything given")
            << QByteArray(R"({"id":"r1","deviceName":"PC","serverCountry":"de",)"
                          R"("serverCity":"Berlin","address":"10.0.0.2/32","presharedKey":"psk",)"
                          R"("expiresAt":"2027-05-01T12:00:00+03:00","nodeId":9})")
            << QByteArray(R"({"id":9,"country":"nl","city":"Ams","endpoint":"e:1",)"
                          R"("publicKey":"pk","dns":["9.9.9.9"],"mtu":1280,"params":{"Jc":4},)"
                          R"("obfuscation":{"quic":{"a":1}}})")
            << "k1"
            << QByteArray(R"({"key_id":"k1","remote_id":"r1","name":"PC","country":"de",)"
                          R"("city":"Berlin","address":"10.0.0.2/32","preshared_key":"psk",)"
                          R"("expires_at":"2027-05-01T09:00:00.000Z","node":{"endpoint":"e:1",)"
                          R"("public_key":"pk","dns":["9.9.9.9"],"mtu":1280,"params":{"Jc":4}},)"
                          R"("obfuscation":{"quic":{"a":1}}})");
        QTest::newRow("refresh, fallbacks")
            << QByteArray(R"({"id":"r2","expiresAt":"soon","nodeId":9})")
            << QByteArray(R"({"id":9,"country":"nl","city":"Ams","endpoint":"e:1",)"
                          R"("publicKey":"pk"})")
            << ""
            << QByteArray(R"({"remote_id":"r2","name":"KavroVPN","country":"nl","city":"Ams",)"
                          R"("address":"","preshared_key":null,"expires_at":null,)"
                          R"("node":{"endpoint":"e:1","public_key":"pk","dns":[],"mtu":null,)"
                          R"("params":{}},"obfuscation":{"quic":{},"dns":{}}})");
        // With no place on either side both fields are null, whereas a missing address stays an
        // empty string.
        QTest::newRow("no country anywhere")
            << QByteArray(R"({"id":"r3","nodeId":1})")
            << QByteArray(R"({"id":1,"endpoint":"e:1","publicKey":"pk"})") << ""
            << QByteArray(R"({"remote_id":"r3","name":"KavroVPN","country":null,"city":null,)"
                          R"("address":"","preshared_key":null,"expires_at":null,)"
                          R"("node":{"endpoint":"e:1","public_key":"pk","dns":[],"mtu":null,)"
                          R"("params":{}},"obfuscation":{"quic":{},"dns":{}}})");
    }
    void appConfigInput() {
        QFETCH(QByteArray, configJson);
        QFETCH(QByteArray, nodeJson);
        QFETCH(QString, keyId);
        QFETCH(QByteArray, expected);
        // The table has no way to hold "no value", so an empty key id stands for nullopt.
        AppConfigInput in = AppConfigInput::from(
            Json::parse(configJson.toStdString()), Json::parse(nodeJson.toStdString()),
            keyId.isEmpty() ? std::nullopt : std::optional<QString>(keyId));
        // Compares the serialized text, so the order of the members counts as well as their
        // values.
        QCOMPARE(QByteArray::fromStdString(in.toJson().dump()), expected);
    }

    void deviceLabel_data() {
        QTest::addColumn<bool>("readable");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("label");
        QTest::newRow("trimmed") << true << " desk-1\n"
                                 << "desk-1";
        QTest::newRow("empty") << true << "   "
                               << "KavroVPN";
        QTest::newRow("unreadable") << false << ""
                                    << "KavroVPN";
        // The limit is 64 characters: 70 go in and the last 6 are dropped without a mark.
        QTest::newRow("long") << true << QString(70, 'h') << QString(64, 'h');
    }
    void deviceLabel() {
        QFETCH(bool, readable);
        QFETCH(QString, host);
        auto name = readable ? std::optional<QString>(host) : std::nullopt;
        QTEST(ApiAccountController::deviceLabelFor(name), "label");
    }

    void baseUrl() {
        QTemporaryDir home;
        // The paths must move before the file is written and loaded, as settingsFile() is asked
        // for the location.
        AppPaths::initAt(home.path());
        Json settings = Json::object();
        settings["server"] = "https:"
                             "//accounts.example.org/";
        test::writeAll(AppPaths::settingsFile(), QByteArray::fromStdString(settings.dump()));
        AppSettings::instance()->load();
        // The trailing slash comes back unchanged, so code that appends a path to this value has
        // to allow for it.
        QCOMPARE(ApiAccountController::configuredBaseUrl(),
                 QStringLiteral("https:"
                                "//accounts.example.org/"));
        // The file is still on disk at this point; the reset works on the loaded values and brings
        // back the build's address.
        AppSettings::instance()->resetToDefaults();
        QCOMPARE(ApiAccountController::configuredBaseUrl(), QStringLiteral(KAVRO_API_BASE));
    }

    void shortening_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("first line") << "one\ntwo"
                                    << "one";
        QTest::newRow("140 kept") << QString(140, 'x') << QString(140, 'x');
        // The limit counts the text before the ellipsis, so a cut result is 141 characters long.
        // The second line is gone as well.
        QTest::newRow("141 cut") << QString(141, 'x') + "\nmore" << QString(140, 'x') + "…";
    }
    void shortening() {
        QFETCH(QString, text);
        QTEST(shortened(text), "expected");
    }
};

QTEST_MAIN(TestAccountModels)
#include "tst_account_models.moc"
