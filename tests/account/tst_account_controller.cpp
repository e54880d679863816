/*
 * Tests ApiAccountController between a loopback HTTP server, which plays the account API, and a
 * service process reached through PipeBackend. init() gives each test a fresh server, service and
 * secrets directory. A test registers the server's answers, runs the controller's coroutines to
 * their end with test::run(), and then compares the controller's state with the requests the
 * server received, the configurations in the service and the secrets on disk. The log and the
 * app's paths are shared by the whole run.
 */
#include "account/account_controller.h"
#include "core/app_log.h"
#include "core/app_paths.h"
#include "net/kavro_id_login.h"
#include "support/coro.h"
#include "support/loopback_server.h"
#include "support/service_process.h"
#include "support/test_util.h"
#include "tunnel/pipe_backend.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace kavro;
using namespace std::chrono_literals;
using test::HttpAnswer;
using test::HttpRequest;
using test::LoopbackServer;

namespace {

// Distinctive enough to be searched for in the log. The rows of initRestoresSession_data() spell
// the same text out by hand, so both have to change together.
const QByteArray kToken = "tok-secret-4711";
const QByteArray kSync = "/api/v1/app/sync";
const QByteArray kConfigs = "/api/v1/configs";
const QByteArray kSession = "/api/v1/app/session";
const QByteArray kCountries = "/api/v1/countries";

// A WireGuard key is 32 bytes, which is 44 characters in Base64. Different fill characters give
// keys that are well formed and easy to tell apart.
std::string key32(char fill) {
    return QByteArray(32, fill).toBase64().toStdString();
}

// The default id is the nodeId that config() writes, so a node and a configuration made with
// defaults belong together.
Json node(int id = 1) {
    return Json{{"id", id},
                {"country", "nl"},
                {"city", "Amsterdam"},
                {"endpoint", "203.0.113.7:51820"},
                {"publicKey", key32('\x11')},
                {"dns", Json::array({"1.1.1.1"})},
                {"mtu", 1380}};
}

// The defaults describe an active configuration made by the app. Address and node are the same for
// each call, so the tests tell configurations apart by id and name.
Json config(const std::string& id, const std::string& status = "active",
            const std::string& name = "Laptop", const std::string& source = "app") {
    return Json{{"id", id},
                {"deviceName", name},
                {"address", "10.8.0.2/32"},
                {"nodeId", 1},
                {"source", source},
                {"status", status},
                {"expiresAt", "2027-01-02T03:04:05Z"}};
}

// The text among the nodes is deliberate: each sync that uses this list also checks that one
// malformed entry is skipped without failing the rest. Keys in extra replace whole top-level
// values, so passing "nodes" drops the default list instead of adding to it.
Json payload(const Json& configs, Json extra = Json::object()) {
    Json p = Json{{"user", {{"id", "u1"}, {"email", "a@example.org"}, {"displayName", "Ann"}}},
                  {"subscription", {{"status", "active"}, {"planTitle", "Pro"}, {"daysLeft", 12}}},
                  {"slotsTotal", 5},
                  {"slotsUsed", 2},
                  {"nodes", Json::array({node(), "not a node"})},
                  {"configs", configs}};
    for (auto& [k, v] : extra.items())
        p[k] = v;
    return p;
}

// Keys and address differ from those in node() and config(), so the imported configuration has
// nothing in common with the account's.
QByteArray importedConf() {
    return QByteArray("[Interface]\nPrivateKey = ") + QByteArray::fromStdString(key32('\x22')) +
           "\nAddress = 10.9.0.2/32\n\n[Peer]\nPublicKey = " +
           QByteArray::fromStdString(key32('\x33')) +
           "\nEndpoint = 198.51.100.4:51820\nAllowedIPs = 0.0.0.0/0\n";
}

// The tests expect the code in error() in lower case: SLOTS_EXHAUSTED from the server comes back
// as slots_exhausted.
HttpAnswer apiError(int status, const char* code) {
    return HttpAnswer::json(status, Json{{"error", {{"code", code}, {"message", "no"}}}});
}

} // namespace

class TestAccountController : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _home;
    std::unique_ptr<QTemporaryDir> _secretsDir;
    std::unique_ptr<test::ServiceProcess> _service;
    std::unique_ptr<PipeBackend> _backend;
    std::unique_ptr<LoopbackServer> _api;
    QNetworkAccessManager _browser;
    QList<QNetworkReply*> _pages;

    // Each call makes a new store over the same two files. The tests therefore read what the
    // controller really wrote to disk, and a second controller finds what the first one left, as
    // after a restart.
    std::unique_ptr<KeyFileStore> store() const {
        return std::make_unique<KeyFileStore>(_secretsDir->filePath("secrets.bin"),
                                              _secretsDir->filePath("secret.key"));
    }
    Json secrets() const { return store()->readNow(); }

    // The extra slashes on the address and the spaces around the host name are there to be
    // trimmed: cabinetUrl() must come out with a single slash, and the sign-in must send
    // "test-host" as its label.
    std::unique_ptr<ApiAccountController> controller(KavroIdLogin* login = nullptr) {
        auto c = std::make_unique<ApiAccountController>(
            _backend.get(), _api->url() + "//", store(), login,
            [] { return std::optional<QString>(QStringLiteral("  test-host  ")); }, 2s);
        return c;
    }

    // Signed in with a stored session, as after an earlier run of the app.
    std::unique_ptr<ApiAccountController> signedIn(const QList<QString>& deviceIds = {}) {
        // "other" stands for an entry that is not the account's. expectSignedOutCleanly() looks
        // for it after a sign-out, to show that only the account's own entries were removed.
        Json s = Json{{"vpn_token", kToken.toStdString()}, {"other", 1}};
        Json ids = Json::array();
        for (const QString& id : deviceIds)
            ids.push_back(id.toStdString());
        s["vpn_device_remote_ids"] = ids;
        store()->writeNow(s);
        auto c = controller();
        // With a token stored, init() also runs the first sync. A test that needs account data
        // registers its answer to that request before calling signedIn(), and counts the start-up
        // request as number 0.
        test::run(c->init());
        return c;
    }

    // Puts a configuration into the service without the controller, as if an earlier run had
    // installed it. The key is generated in the service, and only its id is passed on with the
    // configuration.
    ConfigMeta installAccount(const std::string& remoteId, const std::string& name = "Laptop") {
        GeneratedKey key = test::run(_backend->genKey());
        return test::run(_backend->upsertAppConfig(
            AppConfigInput::from(config(remoteId, "active", name), node(), key.keyId).toJson()));
    }

    ConfigMeta installImported() {
        return test::run(_backend->importConf(QString::fromUtf8(importedConf()), "Home"));
    }

    QList<ConfigMeta> local() { return test::run(_backend->list()); }

    // Sorted, so that comparisons do not depend on the order in which the service lists its
    // configurations. An account configuration without a remote id shows up as "?" and fails the
    // comparison, where leaving it out would hide it.
    QStringList remoteIdsInService() {
        QStringList ids;
        for (const ConfigMeta& m : local()) {
            if (m.source == ConfigSource::account)
                ids << m.remoteId.value_or("?");
        }
        ids.sort();
        return ids;
    }

    QStringList importedNames() {
        QStringList names;
        for (const ConfigMeta& m : local()) {
            if (m.source == ConfigSource::imported)
                names << m.name;
        }
        return names;
    }

    // The identity provider sends the browser straight back with a code and the right state.
    void provider(LoopbackServer& idp, bool deny) {
        // The redirect address arrives encoded inside the query and has to be decoded before it
        // can be used as an address. The state goes back as it came, encoded again, in the refusal
        // as well as in the success, so that the answer belongs to this sign-in attempt.
        idp.on("GET", "/oidc/auth", [deny](const HttpRequest& r) {
            QUrlQuery q = r.query();
            QByteArray back = q.queryItemValue("redirect_uri", QUrl::FullyDecoded).toUtf8();
            QByteArray state = QUrl::toPercentEncoding(q.queryItemValue("state"));
            return HttpAnswer::redirect(
                back + (deny ? "?error=access_denied&state=" : "?code=the-code&state=") + state);
        });
        idp.on("POST", "/oidc/token", HttpAnswer::json(200, Json{{"id_token", "id.tok.en"}}));
    }

    KavroIdLogin* login(LoopbackServer& idp) {
        return new KavroIdLogin(
            idp.url() + "/oidc",
            [this](QUrl uri) -> QCoro::Task<bool> {
                // The network manager plays the browser, and the provider's redirect leads it back
                // to the login. The reply is not awaited: true only reports that the page was
                // opened. The replies are kept in _pages until cleanup() deletes them.
                _pages.append(_browser.get(QNetworkRequest(uri)));
                co_return true;
            },
            5s, 50ms, 2s);
    }

    // The caller must have used signedIn() and installImported() first, since the checks look for
    // the "other" entry and for the imported "Home". A failed QCOMPARE returns from this helper
    // only: the test is marked as failed, but its remaining lines still run.
    void expectSignedOutCleanly(ApiAccountController& c, const std::optional<QString>& error) {
        QCOMPARE(c.status(), AccountStatus::signedOut);
        QCOMPARE(c.error(), error);
        QCOMPARE(c.user(), std::nullopt);
        QCOMPARE(c.subscription(), std::nullopt);
        QCOMPARE(c.slotsTotal(), 0);
        QCOMPARE(c.slotsUsed(), 0);
        QCOMPARE(remoteIdsInService(), QStringList());
        QCOMPARE(importedNames(), QStringList({"Home"}));
        Json s = secrets();
        QVERIFY(!s.contains("vpn_token"));
        QVERIFY(!s.contains("vpn_device_remote_ids"));
        QCOMPARE(s.value("other", 0), 1); // the rest of the store is kept
    }

private slots:
    void initTestCase() {
        QVERIFY(_home.isValid());
        AppPaths::initAt(_home.path());
    }

    // Runs before each test and each data row. The service has to be up before the backend is
    // made, because the backend needs its target and connects to it in start().
    void init() {
        _secretsDir = std::make_unique<QTemporaryDir>();
        _service = std::make_unique<test::ServiceProcess>();
        QVERIFY(_service->start());
        _backend = std::make_unique<PipeBackend>(_service->target(), 5s, 200ms);
        test::run(_backend->start());
        _api = std::make_unique<LoopbackServer>();
    }

    // Goes from the users to what they use: the backend is dropped before the service it talks to,
    // and the directory with the secrets comes last. Controllers hold a plain pointer to the
    // backend, so the tests keep them as locals that are gone by now.
    void cleanup() {
        qDeleteAll(_pages);
        _pages.clear();
        _api.reset();
        _backend.reset();
        _service.reset();
        _secretsDir.reset();
    }

    void cleanupTestCase() {
        // Whatever went to the error log, the session token never did.
        QVERIFY(!test::readAll(AppLog::logFile()).contains(kToken));
    }

    // --- start-up and sign-in ---

    void initRestoresSession_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("token stored") << QByteArray(R"({"vpn_token":"tok-secret-4711"})") << true;
        // A stored but empty token counts as no session: the controller ends up signed out and
        // sends no request.
        QTest::newRow("empty token") << QByteArray(R"({"vpn_token":""})") << false;
        QTest::newRow("nothing stored") << QByteArray("{}") << false;
    }
    void initRestoresSession() {
        QFETCH(QByteArray, stored);
        QFETCH(bool, signedIn);
        store()->writeNow(Json::parse(stored.toStdString()));
        _api->on("GET", kSync, HttpAnswer::json(200, payload(Json::array())));
        auto c = controller();
        // Before init() the controller has not looked at the store, so it reports neither signed
        // in nor signed out.
        QCOMPARE(c->status(), AccountStatus::unknown);
        QCOMPARE(c->cabinetUrl(), _api->url() + "/dashboard");
        QSignalSpy spy(c.get(), &AccountController::changed);

        test::run(c->init());

        QCOMPARE(c->status(), signedIn ? AccountStatus::signedIn : AccountStatus::signedOut);
        QCOMPARE(_api->requestsTo(kSync).size(), signedIn ? 1 : 0);
        // Only asks for at least one notification, which leaves the controller free to announce
        // intermediate states.
        QVERIFY(spy.count() >= 1);
        if (signedIn) {
            QCOMPARE(_api->requestsTo(kSync)[0].header("Authorization"), "Bearer " + kToken);
            QCOMPARE(c->user()->email, QStringLiteral("a@example.org"));
            QCOMPARE(c->slotsTotal(), 5);
            QCOMPARE(c->subscription()->planTitle, QStringLiteral("Pro"));
            QVERIFY(!c->syncing());
        }
    }

    void signInRoundTrip() {
        LoopbackServer idp;
        provider(idp, false);
        // The session answer names user u9 with a null email, while the sync that follows names
        // u1. Finding u1 at the end shows that the null was accepted and that the sync's user
        // replaced the session's.
        _api->on("POST", kSession,
                 HttpAnswer::json(200, Json{{"token", kToken.toStdString()},
                                            {"user", {{"id", "u9"}, {"email", nullptr}}}}));
        _api->on("GET", kSync, HttpAnswer::json(200, payload(Json::array())));
        store()->writeNow(Json{{"other", 1}});
        auto c = controller(login(idp));
        test::run(c->init());
        QCOMPARE(c->status(), AccountStatus::signedOut);

        QList<AccountStatus> seen;
        // Connected after init(), so the first state recorded belongs to the sign-in and not to
        // the start-up.
        connect(c.get(), &AccountController::changed, this, [&] { seen.append(c->status()); });
        test::run(c->signIn());

        QCOMPARE(c->status(), AccountStatus::signedIn);
        QCOMPARE(c->error(), std::nullopt);
        QCOMPARE(seen.first(), AccountStatus::signingIn);
        QVERIFY(seen.contains(AccountStatus::signedIn));
        HttpRequest session = _api->requestsTo(kSession).at(0);
        // There is no token yet at this point: the session is obtained with the identity token in
        // the body, and the bearer header appears from the sync onwards.
        QCOMPARE(session.header("Authorization"), std::nullopt);
        QCOMPARE(session.json()["idToken"], "id.tok.en");
        QCOMPARE(session.json()["deviceLabel"], "test-host");
        QCOMPARE(secrets()["vpn_token"], kToken.toStdString());
        QCOMPARE(secrets()["other"], 1);
        // Signed in, then synchronised with the new session.
        QCOMPARE(_api->requestsTo(kSync).at(0).header("Authorization"), "Bearer " + kToken);
        QCOMPARE(c->user()->id, QStringLiteral("u1"));
        QCOMPARE(c->slotsUsed(), 2);
    }

    void signInFailures_data() {
        QTest::addColumn<bool>("deny");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        // The provider refuses before a session is requested, so status and body play no part in
        // this row.
        QTest::newRow("user cancelled") << true << 200 << QByteArray("{}") << "cancelled";
        // The body carries no error code, so the expected code is made from the HTTP status.
        QTest::newRow("server error") << false << 500 << QByteArray("{}") << "http_500";
        QTest::newRow("no token") << false << 200 << QByteArray(R"({"token":""})")
                                  << "bad_response";
        QTest::newRow("token not text")
            << false << 200 << QByteArray(R"({"token":5})") << "bad_response";
    }
    void signInFailures() {
        QFETCH(bool, deny);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        LoopbackServer idp;
        provider(idp, deny);
        _api->on("POST", kSession, HttpAnswer::json(status, Json::parse(body.toStdString())));
        _api->on("GET", kSync, HttpAnswer::json(200, payload(Json::array())));
        // init() is not called here: signing in has to work from the unknown state too, and a
        // failure must end in signedOut rather than fall back to unknown.
        auto c = controller(login(idp));

        test::run(c->signIn());

        QCOMPARE(c->status(), AccountStatus::signedOut);
        QTEST(c->error().value_or("none"), "error");
        QVERIFY(!secrets().contains("vpn_token"));
        // A failed sign-in stops before the sync, although the server has an answer ready for one.
        QCOMPARE(_api->requestsTo(kSync).size(), 0);
    }

    // A failure outside the protocol is logged under its tag, without the token.
    void signInStoreFailureIsLogged() {
        LoopbackServer idp;
        provider(idp, false);
        _api->on("POST", kSession, HttpAnswer::json(200, Json{{"token", kToken.toStdString()}}));
        // Built by hand because the store must fail: its secrets file lies in a directory that
        // does not exist. The server grants the session, but the token cannot be saved, so the
        // sign-in as a whole has to fail and leave the user signed out.
        auto c = std::make_unique<ApiAccountController>(
            _backend.get(), _api->url(),
            std::make_unique<KeyFileStore>("/nonexistent-dir/x/secrets.bin",
                                           _secretsDir->filePath("secret.key")),
            login(idp), ApiAccountController::systemHostName(), 2s);
        test::run(c->signIn());
        QCOMPARE(c->status(), AccountStatus::signedOut);
        QCOMPARE(c->error(), QStringLiteral("unknown"));
        QByteArray log = test::readAll(AppLog::logFile());
        QVERIFY(log.contains(" [signIn] "));
        QVERIFY(!log.contains(kToken));
    }

    // --- sync ---

    void syncUsesEntityTag() {
        int round = 0;
        // Request 0 carries no tag and receives "v1". Request 1 sends "v1", gets a 304 and keeps
        // the data. Request 2 gets a malformed body tagged "v3" and reports bad_response. Request
        // 3 must send "v1" again: with "v3" the server could answer 304 for data that was never
        // applied.
        _api->on("GET", kSync, [&round](const HttpRequest&) {
            ++round;
            if (round == 1)
                return HttpAnswer::json(200, payload(Json::array()), {{"ETag", "\"v1\""}});
            if (round == 2)
                return HttpAnswer{304, {}, {{"ETag", "\"v1\""}}};
            // Malformed: applying it fails, so its tag must not be kept.
            return HttpAnswer::json(200, Json{{"slotsTotal", "many"}}, {{"ETag", "\"v3\""}});
        });
        auto c = signedIn();
        QCOMPARE(c->slotsTotal(), 5);

        test::run(c->sync());
        QCOMPARE(_api->requestsTo(kSync).at(1).header("If-None-Match"), QByteArray("\"v1\""));
        QCOMPARE(c->user()->displayName, QStringLiteral("Ann"));
        QCOMPARE(c->slotsTotal(), 5);
        QCOMPARE(c->error(), std::nullopt);

        test::run(c->sync());
        QCOMPARE(c->error(), QStringLiteral("bad_response"));
        // The failed answer leaves the earlier values in place, so a malformed reply costs the
        // user nothing but an error code.
        QCOMPARE(c->slotsTotal(), 5);
        test::run(c->sync());
        QCOMPARE(_api->requestsTo(kSync).at(3).header("If-None-Match"), QByteArray("\"v1\""));
        QCOMPARE(_api->requestsTo(kSync).at(0).header("If-None-Match"), std::nullopt);
    }

    void syncReconcilesServiceWithServer() {
        // Four account configurations are installed, one for each outcome: r-active is refreshed,
        // r-revoked goes because of its status, r-vanished goes because the server no longer lists
        // it, and r-suspended stays as it is.
        ConfigMeta active = installAccount("r-active", "Old name");
        installAccount("r-revoked");
        installAccount("r-vanished");
        ConfigMeta suspended = installAccount("r-suspended", "Paused");
        installImported();
        // r-elsewhere is active but was not installed on this device, and r-web was made on the
        // web: neither may be installed here. The trailing text checks that a malformed entry does
        // not spoil the list.
        Json configs =
            Json::array({config("r-active", "active", "New name"), config("r-revoked", "revoked"),
                         config("r-suspended", "suspended", "Renamed"),
                         config("r-elsewhere", "active", "Other PC"),
                         config("r-web", "active", "Web", "web"), "junk"});
        int round = 0;
        _api->on("GET", kSync, [&](const HttpRequest&) {
            if (++round == 1)
                return HttpAnswer::json(200, payload(configs));
            // The second answer has no slot counts and no subscription.
            return HttpAnswer::json(200,
                                    Json{{"configs", configs}, {"nodes", Json::array({node()})}});
        });
        auto c = signedIn({"r-active", "r-revoked", "r-vanished"});

        QCOMPARE(c->error(), std::nullopt);
        QCOMPARE(remoteIdsInService(), QStringList({"r-active", "r-suspended"}));
        QCOMPARE(importedNames(), QStringList({"Home"}));
        for (const ConfigMeta& m : local()) {
            if (m.remoteId == "r-active") {
                QCOMPARE(m.id, active.id); // refreshed in place, key kept
                QCOMPARE(m.name, QStringLiteral("New name"));
                QCOMPARE(m.country, QStringLiteral("nl"));
            }
            if (m.remoteId == "r-suspended")
                QCOMPARE(m.name, QStringLiteral("Paused")); // installed, not refreshed
        }
        // Of the three ids stored at the start, only the one still active remains. r-suspended was
        // not among them, and staying installed does not add it.
        QCOMPARE(secrets()["vpn_device_remote_ids"], Json::array({"r-active"}));
        QCOMPARE(c->subscription()->daysLeft, 12);

        test::run(c->sync());
        // Missing parts of an answer are not treated alike: the slot counts and the user keep
        // their earlier values, while a missing subscription means that there is none now.
        QCOMPARE(c->slotsTotal(), 5);
        QCOMPARE(c->slotsUsed(), 2);
        QCOMPARE(c->subscription(), std::nullopt);
        QCOMPARE(c->user()->id, QStringLiteral("u1")); // no user in the payload: kept
        QCOMPARE(remoteIdsInService(), QStringList({"r-active", "r-suspended"}));
    }

    // --- device configurations ---

    void createDeviceConfigEndToEnd() {
        // The start-up sync lists r-old alone under tag "a". From the second sync on, the list
        // also holds r-new under tag "b", as if the POST in between had added it.
        Json configs = Json::array({config("r-old"), config("r-new", "active", "Desk")});
        _api->on("POST", kConfigs, HttpAnswer::json(201, Json{{"id", "r-new"}}));
        int round = 0;
        _api->on("GET", kSync, [&](const HttpRequest&) {
            ++round;
            return HttpAnswer::json(200,
                                    payload(round == 1 ? Json::array({config("r-old")}) : configs),
                                    {{"ETag", round == 1 ? "\"a\"" : "\"b\""}});
        });
        installAccount("r-old");
        auto c = signedIn({"r-old"});
        QSignalSpy spy(c.get(), &AccountController::changed);

        QVERIFY(test::run(c->createDeviceConfig(QStringLiteral("de"), QStringLiteral("Desk"))));

        QCOMPARE(c->error(), std::nullopt);
        QVERIFY(spy.count() >= 1);
        Json body = _api->requestsTo(kConfigs).at(0).json();
        QCOMPARE(body["deviceName"], "Desk");
        QCOMPARE(body["country"], "de");
        // Only the public key goes to the server. Decoding it to exactly 32 bytes shows that a
        // whole key was sent in Base64.
        QCOMPARE(QByteArray::fromBase64(
                     QByteArray::fromStdString(body["clientPublicKey"].get<std::string>()))
                     .size(),
                 32);
        // The tag "a" is known by now but must be held back: a 304 would bring no list, and r-new
        // could not be installed from it.
        QCOMPARE(_api->requestsTo(kSync).at(1).header("If-None-Match"), std::nullopt);
        QCOMPARE(remoteIdsInService(), QStringList({"r-new", "r-old"}));
        for (const ConfigMeta& m : local()) {
            if (m.remoteId == "r-new") {
                QCOMPARE(m.name, QStringLiteral("Desk"));
                QCOMPARE(m.source, ConfigSource::account);
                QCOMPARE(m.endpoint, QStringLiteral("203.0.113.7:51820"));
            }
        }
        // The stored ids keep the order in which they were added, so r-old comes first. The list
        // compared above is sorted, which puts r-new first.
        QCOMPARE(secrets()["vpn_device_remote_ids"], Json::array({"r-old", "r-new"}));
        // The entity tag of the creation's sync is kept.
        test::run(c->sync());
        QCOMPARE(_api->requestsTo(kSync).at(2).header("If-None-Match"), QByteArray("\"b\""));
    }

    // The user signs out while the creation's sync is on its way, and the sign-out finishes
    // first: the creation stops there, and neither the configuration nor its id lands after.
    void signOutDuringCreation() {
        _api->on("POST", kConfigs, HttpAnswer::json(201, Json{{"id", "r-new"}}));
        _api->on("DELETE", kSession, HttpAnswer::json(200, Json::object()));
        // The start-up sync runs before the handler below is registered. Otherwise it would be
        // that sync, and not the creation's, that sets off the sign-out.
        auto c = signedIn();
        std::optional<QCoro::Task<>> signingOut;
        _api->on("GET", kSync, [&](const HttpRequest&) {
            // Signing out from inside the handler hits the moment when the creation's sync has
            // reached the server and has no answer yet. The optional keeps the task alive until it
            // is awaited below, and it stops a further request from starting a second sign-out.
            if (!signingOut)
                signingOut.emplace(c->signOut());
            // The answer comes late: the sign-out has finished by then.
            HttpAnswer late =
                HttpAnswer::json(200, payload(Json::array({config("r-new", "active", "Desk")})),
                                 {{"ETag", "\"b\""}});
            late.headDelayMs = 500;
            return late;
        });

        // The creation reports false, yet error() stays empty further down: being overtaken by a
        // sign-out is not a failure to show to the user.
        QVERIFY(!test::run(c->createDeviceConfig(std::nullopt, QStringLiteral("Desk"))));
        QVERIFY(signingOut);
        test::run(std::move(*signingOut));
        QTest::qWait(200); // anything the creation still had in flight has landed

        QCOMPARE(c->status(), AccountStatus::signedOut);
        QCOMPARE(c->error(), std::nullopt);
        QCOMPARE(remoteIdsInService(), QStringList());
        QVERIFY(!secrets().contains("vpn_device_remote_ids"));
        QVERIFY(!secrets().contains("vpn_token"));
    }

    // Every refused creation used to leave a new key waiting in the service, which keeps at
    // most 8 per account: the ninth attempt failed for good, across restarts. The key of a
    // refused creation now waits for the next attempt.
    void createRefusedNineTimesThenAccepted() {
        // Nine refusals are one more than the 8 keys the service will hold. If each refusal left a
        // key behind, the ninth attempt would fail in the service and not with slots_exhausted,
        // and the check in the loop would catch it.
        int attempts = 0;
        _api->on("POST", kConfigs, [&](const HttpRequest&) {
            return ++attempts <= 9 ? apiError(403, "SLOTS_EXHAUSTED")
                                   : HttpAnswer::json(201, Json{{"id", "r-new"}});
        });
        _api->on("GET", kSync,
                 HttpAnswer::json(200, payload(Json::array({config("r-new", "active", "Desk")}))));
        auto c = signedIn();
        for (int i = 0; i < 9; ++i) {
            QVERIFY(!test::run(c->createDeviceConfig(std::nullopt, QStringLiteral("Desk"))));
            QCOMPARE(c->error(), QStringLiteral("slots_exhausted"));
        }
        // The first controller is destroyed before the second one is made, so the waiting key can
        // only reach the new one through the files.
        c.reset();
        auto restarted = controller(); // the waiting key is kept across restarts too
        test::run(restarted->init());
        QVERIFY(test::run(restarted->createDeviceConfig(std::nullopt, QStringLiteral("Desk"))));
        QCOMPARE(restarted->error(), std::nullopt);
        QCOMPARE(remoteIdsInService(), QStringList({"r-new"}));
        // One key for all ten attempts, and it is no longer waiting.
        QSet<QByteArray> keys;
        // Gathers the public keys of the ten requests in a set. A size of 1 means that the nine
        // refused attempts and the accepted one sent the same key.
        for (const HttpRequest& r : _api->requestsTo(kConfigs))
            keys.insert(QByteArray::fromStdString(r.json()["clientPublicKey"].get<std::string>()));
        QCOMPARE(keys.size(), 1);
        QVERIFY(!secrets().contains("vpn_waiting_key"));
    }

    void createDeviceConfigFailures_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("error");
        QTest::newRow("slots exhausted") << "slots"
                                         << "slots_exhausted";
        QTest::newRow("no active subscription") << "subscription"
                                                << "no_active_subscription";
        QTest::newRow("no id in answer") << "noId"
                                         << "bad_response";
        // The server confirms the creation with an id, but the following sync does not list it.
        // Without its address and node there is nothing to install, so the whole creation fails.
        QTest::newRow("missing in sync") << "missing"
                                         << "bad_response";
        // The service's English words stay out of the code the screens put into their texts.
        QTest::newRow("service refuses") << "badNode"
                                         << "backend:bad_args";
        QTest::newRow("server down") << "down"
                                     << "network";
        QTest::newRow("no session") << "signedOut"
                                    << "unauthorized";
    }
    void createDeviceConfigFailures() {
        QFETCH(QString, kind);
        Json badNode = node();
        // The text in place of a number gets as far as the service, which refuses it. The
        // resulting code is the service's own, marked with "backend:".
        badNode["mtu"] = "big";
        Json created = kind == "noId" ? Json::object() : Json{{"id", "r-new"}};
        Json synced = kind == "missing"   ? payload(Json::array())
                      : kind == "badNode" ? payload(Json::array({config("r-new")}),
                                                    Json{{"nodes", Json::array({badNode})}})
                                          : payload(Json::array({config("r-new")}));
        // The two refusals differ in status and in letter case, and both must arrive as lower-case
        // codes. The remaining kinds get a 200, where other tests answer 201: either counts as
        // created, so these cases fail at a later step.
        if (kind == "slots")
            _api->on("POST", kConfigs, apiError(403, "SLOTS_EXHAUSTED"));
        else if (kind == "subscription")
            _api->on("POST", kConfigs, apiError(402, "no_active_subscription"));
        else
            _api->on("POST", kConfigs, HttpAnswer::json(200, created));
        _api->on("GET", kSync, HttpAnswer::json(200, synced));
        std::unique_ptr<ApiAccountController> c;
        if (kind == "signedOut") {
            c = controller();
            test::run(c->init());
        } else {
            c = signedIn();
        }
        // Closed only after the start-up sync, so the session is in place and it is the creation
        // that meets the dead server.
        if (kind == "down")
            _api->close();

        QVERIFY(!test::run(c->createDeviceConfig(std::nullopt, QStringLiteral("Desk"))));

        QTEST(c->error().value_or("none"), "error");
        QCOMPARE(remoteIdsInService(), QStringList());
        // Both forms mean that no id was kept: signedIn() writes an empty list, while the
        // signed-out case starts without the entry.
        QVERIFY(!secrets().contains("vpn_device_remote_ids") ||
                secrets()["vpn_device_remote_ids"].empty());
        // No country was given, so the field must be absent rather than null. The two kinds left
        // out have no creation request on the server to look at.
        if (kind != "signedOut" && kind != "down")
            QVERIFY(!_api->requestsTo(kConfigs).at(0).json().contains("country"));
    }

    void revokeRemovesLocalCopy_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("code");
        QTest::addColumn<bool>("ok");
        QTest::newRow("revoked") << 204 << QByteArray() << true;
        // A 404 counts as success: the server no longer knows the configuration, which is what the
        // revocation was to achieve, so the local copy goes too.
        QTest::newRow("unknown to the server") << 404 << QByteArray("not_found") << true;
        QTest::newRow("refused") << 409 << QByteArray("config_locked") << false;
    }
    void revokeRemovesLocalCopy() {
        QFETCH(int, status);
        QFETCH(QByteArray, code);
        QFETCH(bool, ok);
        // The id "r 1" holds a space on purpose. It has to be percent-encoded in the path, as
        // "r%201", or the request would miss this route.
        _api->on("DELETE", kConfigs + "/r%201",
                 code.isEmpty() ? HttpAnswer{status, {}, {}} : apiError(status, code.constData()));
        // The server still lists the revoked one, as a lagging server might: its removal must
        // come from the revocation, since a sync never removes an active configuration.
        _api->on("GET", kSync,
                 HttpAnswer::json(200, payload(Json::array({config("r 1"), config("r-keep")})),
                                  {{"ETag", "\"t\""}}));
        installAccount("r 1");
        installAccount("r-keep");
        auto c = signedIn({"r 1", "r-keep"});
        QCOMPARE(remoteIdsInService(), QStringList({"r 1", "r-keep"})); // the sync had a tag

        QCOMPARE(test::run(c->revokeConfig(QStringLiteral("r 1"))), ok);

        if (ok) {
            QCOMPARE(c->error(), std::nullopt);
            QCOMPARE(remoteIdsInService(), QStringList({"r-keep"}));
            // The id must leave the stored list too. The sync after the revocation still names "r
            // 1" as active, and the checks show that it is not installed again.
            QCOMPARE(secrets()["vpn_device_remote_ids"], Json::array({"r-keep"}));
            // A full fetch after the revocation.
            QCOMPARE(_api->requestsTo(kSync).size(), 2);
            QCOMPARE(_api->requestsTo(kSync).at(1).header("If-None-Match"), std::nullopt);
        } else {
            QCOMPARE(c->error(), QString::fromLatin1(code));
            QCOMPARE(remoteIdsInService(), QStringList({"r 1", "r-keep"}));
            // After a refusal nothing changes locally and no further sync is made: the single
            // request is the one from start-up.
            QCOMPARE(_api->requestsTo(kSync).size(), 1);
        }
    }

    // --- ending the session ---

    void unauthorizedEndsSession_data() {
        // One row for each operation that meets a 401 while signed in. Whichever notices it first
        // has to end the session in the same way.
        QTest::addColumn<QString>("operation");
        QTest::newRow("sync") << "sync";
        QTest::newRow("create") << "create";
        QTest::newRow("revoke") << "revoke";
        QTest::newRow("countries") << "countries";
    }
    void unauthorizedEndsSession() {
        QFETCH(QString, operation);
        int syncs = 0;
        _api->on("GET", kSync, [&](const HttpRequest&) {
            // The start-up sync succeeds; the one under test is refused.
            return ++syncs == 1 ? HttpAnswer::json(200, payload(Json::array({config("r-a")})))
                                : HttpAnswer{401, {}, {}};
        });
        _api->on("POST", kConfigs, HttpAnswer{401, {}, {}});
        // This 401 carries an error code, the others an empty body. Both must lead to
        // session_revoked, so the status decides and not the server's code.
        _api->on("DELETE", kConfigs + "/r-a", apiError(401, "token_revoked"));
        _api->on("GET", kCountries, HttpAnswer{401, {}, {}});
        installAccount("r-a");
        installImported();
        auto c = signedIn({"r-a"});
        QCOMPARE(c->status(), AccountStatus::signedIn);
        // Makes sure that the configuration is there before the operation, so its absence
        // afterwards is due to the ended session.
        QCOMPARE(remoteIdsInService(), QStringList({"r-a"}));

        if (operation == "sync") {
            test::run(c->sync());
        } else if (operation == "create") {
            QVERIFY(!test::run(c->createDeviceConfig(std::nullopt, "Desk")));
            // The refused creation is sent once and not tried again with a token the server has
            // rejected.
            QCOMPARE(_api->requestsTo(kConfigs).size(), 1);
        } else if (operation == "revoke") {
            QVERIFY(!test::run(c->revokeConfig("r-a")));
        } else {
            QCOMPARE(test::run(c->countries()), CountryMap());
        }

        expectSignedOutCleanly(*c, QStringLiteral("session_revoked"));
        QVERIFY(!c->syncing());
        // Signed out for good: nothing goes to the server any more.
        int before = _api->requests().size();
        test::run(c->sync());
        QCOMPARE(_api->requests().size(), before);
    }

    void signOut_data() {
        QTest::addColumn<bool>("serverUp");
        QTest::newRow("server answers") << true;
        QTest::newRow("server down") << false;
    }
    void signOut() {
        QFETCH(bool, serverUp);
        _api->on("GET", kSync, HttpAnswer::json(200, payload(Json::array({config("r-a")}))));
        _api->on("DELETE", kSession, HttpAnswer{204, {}, {}});
        installAccount("r-a");
        installImported();
        auto c = signedIn({"r-a"});
        QCOMPARE(c->user()->id, QStringLiteral("u1"));
        // The server goes away only after the session is set up. Signing out must still clear
        // everything on this device and report no error, since the user's wish does not depend on
        // the server.
        if (!serverUp)
            _api->close();

        test::run(c->signOut());

        expectSignedOutCleanly(*c, std::nullopt);
        if (serverUp) {
            // The server can only end the session if it learns which one, so the request must
            // still carry the token that signing out removes from the store.
            HttpRequest del = _api->requestsTo(kSession).at(0);
            QCOMPARE(del.method, QByteArray("DELETE"));
            QCOMPARE(del.header("Authorization"), "Bearer " + kToken);
        }
    }

    // A sync answer that arrives after the user signed out must not bring the account back.
    void signOutDuringSyncWins() {
        _api->on("GET", kSync, HttpAnswer::json(200, payload(Json::array({config("r-a")}))));
        _api->on("DELETE", kSession, HttpAnswer{204, {}, {}});
        installAccount("r-a");
        installImported();
        auto c = signedIn({"r-a"});
        // Registered after the start-up sync, so that only the sync under test is slow.
        HttpAnswer slow = HttpAnswer::json(200, payload(Json::array({config("r-a")})));
        slow.headDelayMs = 500;
        _api->on("GET", kSync, slow);

        // The task starts running when it is made, so this sync is already under way when the
        // sign-out begins. It is awaited after the sign-out, so the checks below run once both
        // have ended.
        auto pending = c->sync();
        test::run(c->signOut());
        test::run(std::move(pending));

        expectSignedOutCleanly(*c, std::nullopt);
        QVERIFY(!c->syncing());
    }

    // --- lookups ---

    void countriesAndAddress() {
        // A country counts as available only if the server says so: "nl" has no such field and
        // must come out as false, just like "at", which is denied outright.
        _api->on("GET", kCountries,
                 HttpAnswer::json(200, Json::array({Json{{"code", "de"}, {"available", true}},
                                                    Json{{"code", "nl"}},
                                                    Json{{"code", "at"}, {"available", false}}})));
        _api->on("GET", "/api/v1/app/ip",
                 HttpAnswer::json(200, Json{{"ip", "192.0.2.10"}, {"country", nullptr}}));
        // Neither init() nor a token is needed here: both lookups work without a session.
        auto c = controller();
        QCOMPARE(test::run(c->countries()),
                 CountryMap({{"de", true}, {"nl", false}, {"at", false}}));
        auto ip = test::run(c->myIp());
        QVERIFY(ip);
        QCOMPARE(ip->ip, QStringLiteral("192.0.2.10"));
        QCOMPARE(ip->country, std::nullopt);
    }

    void lookupFailuresGiveNothing_data() {
        QTest::addColumn<QByteArray>("countriesBody");
        QTest::addColumn<QByteArray>("ipBody");
        QTest::addColumn<int>("status");
        QTest::newRow("server error") << QByteArray("[]") << QByteArray("{}") << 500;
        // The shape is right but the values are not: a number as country code and an empty
        // address. Neither may get through as a result.
        QTest::newRow("malformed")
            << QByteArray(R"([{"code":1}])") << QByteArray(R"({"ip":""})") << 200;
        // Each body has the other's shape, an object where a list is expected and the reverse.
        QTest::newRow("wrong shape") << QByteArray(R"({"de":true})") << QByteArray("[]") << 200;
    }
    void lookupFailuresGiveNothing() {
        QFETCH(QByteArray, countriesBody);
        QFETCH(QByteArray, ipBody);
        QFETCH(int, status);
        _api->on("GET", kCountries, HttpAnswer{status, countriesBody, {}});
        _api->on("GET", "/api/v1/app/ip", HttpAnswer{status, ipBody, {}});
        auto c = controller();
        QCOMPARE(test::run(c->countries()), CountryMap());
        QCOMPARE(test::run(c->myIp()), std::nullopt);
        // A failed lookup yields an empty result and leaves the account state alone. Only a
        // refused session, as in unauthorizedEndsSession(), signs the user out.
        QCOMPARE(c->status(), AccountStatus::unknown);
    }
};

// Supplies main() with an application object and event loop support. The moc include after it is
// needed because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestAccountController)
#include "tst_account_controller.moc"
