/*
 * Runs the account controller against loopback servers in three situations: a server address that
 * would carry tokens in clear text, a sign-out that overlaps a sync, and addresses overridden from
 * the settings file or the environment. The controller cases build an AccountWorld, which supplies
 * the backend, the store and the fake servers, then script answers whose delays decide which
 * coroutine meets which event first. Results are read from the controller, the backend, the store,
 * the log and the servers' request lists. The settings are a process-wide singleton, so they are
 * reset before each test, while the data home is set once.
 */
#include "core/app_log.h"
#include "core/app_paths.h"
#include "core/app_settings.h"
#include "net/transport_policy.h"
#include "support/account_world.h"
#include "support/test_util.h"

#include <QSignalSpy>
#include <QtTest>

using namespace kavro;
using namespace std::chrono_literals;
using test::AccountWorld;
using test::HttpAnswer;
using test::run;

namespace {

// These paths key both the scripted answers and the request check, so they must equal what the
// controller really asks for; otherwise the check for an empty request list would hold without
// proving anything.
const QByteArray kSync = "/api/v1/app/sync";
const QByteArray kSession = "/api/v1/app/session";

// Asks the backend, not the controller, so the result shows what is really installed. An account
// entry without a remote id is listed as "?" and still makes an expected-empty list fail.
QStringList accountIds(AccountWorld& world) {
    QStringList ids;
    for (const ConfigMeta& m : run(world.backend.list()))
        if (m.source == ConfigSource::account)
            ids << m.remoteId.value_or("?");
    return ids;
}

} // namespace

class TestAccountMends : public QObject {
    Q_OBJECT
    QTemporaryDir _home;

private slots:
    // Qt Test runs this once, ahead of the first init(), so the paths already point into the
    // temporary home when the settings are first reset.
    void initTestCase() { AppPaths::initAt(_home.path()); }
    void init() { AppSettings::instance()->resetToDefaults(); }

    // --- tokens never travel in clear text ---

    void tokenSafeAddresses_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("safe");
        QTest::newRow("https") << "https://api.kavrovpn.com" << true;
        QTest::newRow("https with port") << "https://192.0.2.10:8443/base" << true;
        QTest::newRow("http 127.0.0.1") << "http://127.0.0.1:8080" << true;
        QTest::newRow("http 127.x.y.z") << "http://127.8.9.10" << true;
        QTest::newRow("http ::1") << "http://[::1]:9000/oidc" << true;
        QTest::newRow("http localhost") << "http://localhost:9000" << true;
        QTest::newRow("http LOCALHOST") << "http://LOCALHOST" << true;
        QTest::newRow("http public name") << "http://api.kavrovpn.com" << false;
        // A private address still crosses a network, so clear text is refused there too.
        QTest::newRow("http private address") << "http://192.168.1.20" << false;
        QTest::newRow("http any address") << "http://0.0.0.0:8080" << false;
        // The host must be compared as a whole: a test for the prefix "127." or "localhost" would
        // accept this row and the next.
        QTest::newRow("http loopback-looking name") << "http://127.0.0.1.example.com" << false;
        QTest::newRow("http localhost subdomain") << "http://localhost.example.com" << false;
        // The host is loopback here, so the scheme alone makes it fail.
        QTest::newRow("other scheme") << "ftp://127.0.0.1" << false;
        QTest::newRow("no host") << "http:///path" << false;
        QTest::newRow("empty") << "" << false;
    }
    void tokenSafeAddresses() {
        QFETCH(QString, url);
        QFETCH(bool, safe);
        QCOMPARE(tokenSafeAddress(QUrl(url)), safe);
    }

    // 0.0.0.0 reaches the loopback servers on Linux, so a request that went out would be seen.
    void insecureServerIsNeverContacted_data() {
        QTest::addColumn<bool>("issuer");
        QTest::newRow("account server") << false;
        QTest::newRow("identity provider") << true;
    }
    void insecureServerIsNeverContacted() {
        QFETCH(bool, issuer);
        AccountWorld world;
        QVERIFY(world.start());
        // Swaps only the host and keeps the port of the live server, so that a request would
        // really arrive and be recorded.
        const auto anyAddress = [](const test::LoopbackServer& s) {
            return QStringLiteral("http://0.0.0.0:%1").arg(s.port());
        };
        // Exactly one address is insecure in each row. With issuer true the account server keeps
        // its loopback URL, so the refusal has to come from the login's own check.
        auto* login = issuer ? new KavroIdLogin(anyAddress(world.idp) + "/oidc",
                                                world.browserOpener(), 5s, 50ms, 2s)
                             : world.login();
        ApiAccountController c(&world.backend, issuer ? world.api.url() : anyAddress(world.api),
                               world.store(), login, {}, 2s);
        test::run(c.signIn());
        QCOMPARE(c.status(), AccountStatus::signedOut);
        QCOMPARE(c.error(), std::optional<QString>("insecure_address"));
        // In the issuer row the account server is acceptable and reachable, so an empty list also
        // shows that the flow stopped before it asked for a session.
        QVERIFY(world.api.requestsTo(kSession).isEmpty());
        if (issuer) {
            QVERIFY(world.opened.isEmpty()); // no browser was sent there either
            QVERIFY(world.idp.requests().isEmpty());
        }
        const QByteArray log = test::readAll(AppLog::logFile());
        QVERIFY(log.contains(issuer ? " [signIn.issuer] " : " [api] "));
        QVERIFY(log.contains("http://0.0.0.0:"));
    }

    // --- a sign-out the user chose ends signed out, whatever a sync in flight meets ---

    // The sign-out's own session deletion makes the server refuse the sync in flight with 401,
    // before or after the deletion's answer.
    void signOutBeatsTheRevokedSync_data() {
        QTest::addColumn<int>("syncDelay");
        QTest::addColumn<int>("deleteDelay");
        // The deletion is answered at once and the sync's 401 comes about 400 ms later; in the
        // next row the 401 comes at about 100 ms, while the deletion still waits for its 500 ms.
        QTest::newRow("401 after the sign-out") << 400 << 0;
        QTest::newRow("401 during the sign-out") << 100 << 500;
    }
    void signOutBeatsTheRevokedSync() {
        QFETCH(int, syncDelay);
        QFETCH(int, deleteDelay);
        AccountWorld world;
        QVERIFY(world.start(test::accountPayload(test::activeSubscription(12))));
        world.install("r-1");
        HttpAnswer refused = HttpAnswer::json(401, Json{{"error", {{"code", "unauthorized"}}}});
        refused.headDelayMs = syncDelay;
        world.api.on("GET", kSync, refused);
        HttpAnswer deleted{204, {}, {}};
        deleted.headDelayMs = deleteDelay;
        world.api.on("DELETE", kSession, deleted);

        // Collects the error at every change, because a session_revoked that appeared briefly and
        // was cleared again would not show in the final state.
        QList<std::optional<QString>> errors;
        connect(world.account.get(), &AccountController::changed, this,
                [&] { errors << world.account->error(); });
        // Both tasks are created before either is awaited. A QCoro task runs at once up to its
        // first suspension, so the sync is already under way when the sign-out begins.
        auto syncing = world.account->sync();
        auto signingOut = world.account->signOut();
        run(std::move(signingOut));
        run(std::move(syncing));
        QTest::qWait(100);

        QCOMPARE(world.account->status(), AccountStatus::signedOut);
        QCOMPARE(world.account->error(), std::nullopt);
        QVERIFY(!errors.contains(std::optional<QString>("session_revoked")));
        QVERIFY(!world.account->syncing());
        QCOMPARE(accountIds(world), QStringList());
        QVERIFY(!world.store()->readNow().contains("vpn_token"));
    }

    // The sign-out starts while the sync is refreshing the service's configurations: the sync
    // stops there and reports nothing; it neither brings a configuration back nor an error.
    void signOutDuringTheRefresh() {
        AccountWorld world;
        QVERIFY(world.start(test::accountPayload(test::activeSubscription(12))));
        // The sync answer below marks this one revoked, so the sync has a configuration to remove,
        // and that removal raises the event the test waits for.
        world.install("r-gone", "Gone");
        world.install("r-1", "One");
        world.install("r-2", "Two");
        world.api.on(
            "GET", kSync,
            HttpAnswer::json(200, test::accountPayload(
                                      test::activeSubscription(12), test::accountUser(),
                                      Json::array({test::accountConfig("r-gone", "revoked"),
                                                   test::accountConfig("r-1", "active", "1"),
                                                   test::accountConfig("r-2", "active", "2")}))));
        // An install event that arrived after the connect below would start the sign-out before
        // the sync had removed anything.
        QTest::qWait(200); // the events of the installs have arrived
        // The service's "configs" event of the removal is the moment the user signs out.
        std::optional<QCoro::Task<>> signingOut;
        connect(&world.backend, &TunnelBackend::configsChanged, this, [&] {
            // The event can fire again, for the sign-out's own removals too; the filled optional
            // lets only the first one start a sign-out.
            if (!signingOut)
                signingOut.emplace(world.account->signOut());
        });
        run(world.account->sync());
        // The event may be delivered after sync() has returned, so the test polls for it before it
        // dereferences the optional.
        QTRY_VERIFY(signingOut.has_value());
        run(std::move(*signingOut));
        QTest::qWait(300); // anything the old sync still had in flight has landed

        QCOMPARE(world.account->status(), AccountStatus::signedOut);
        QCOMPARE(world.account->error(), std::nullopt);
        // The payload still lists r-1 and r-2 as active, so a sync that carried on after the
        // sign-out would show up here.
        QCOMPARE(accountIds(world), QStringList());
        QCOMPARE(world.account->user(), std::nullopt);
    }

    // --- staging without rebuilding ---

    void environmentPointsElsewhere() {
        AppSettings::instance()->load(); // no file: the build's defaults
        QCOMPARE(ApiAccountController::configuredBaseUrl(), QStringLiteral(KAVRO_API_BASE));
        QCOMPARE(ApiAccountController::configuredIssuer(), QStringLiteral(KAVRO_OIDC_ISSUER));
        test::writeAll(AppPaths::settingsFile(), "{\"server\":\"https://settings.example\"}");
        AppSettings::instance()->load();
        QCOMPARE(ApiAccountController::configuredBaseUrl(),
                 QStringLiteral("https://settings.example"));
        // No load() follows, so the environment has to be read at each call, and it wins over the
        // file loaded above.
        qputenv("KAVRO_API_BASE", "http://127.0.0.1:8081");
        qputenv("KAVRO_OIDC_ISSUER", "http://127.0.0.1:8082/oidc");
        QCOMPARE(ApiAccountController::configuredBaseUrl(),
                 QStringLiteral("http://127.0.0.1:8081"));
        QCOMPARE(ApiAccountController::configuredIssuer(),
                 QStringLiteral("http://127.0.0.1:8082/oidc"));
        // Blank text counts as unset, and the fallback is the value from the settings file, not
        // the build's default.
        qputenv("KAVRO_API_BASE", "  ");
        QCOMPARE(ApiAccountController::configuredBaseUrl(),
                 QStringLiteral("https://settings.example"));
        // The variables belong to the process and the file to the shared home, so neither goes
        // away when this slot ends.
        qunsetenv("KAVRO_API_BASE");
        qunsetenv("KAVRO_OIDC_ISSUER");
        QFile::remove(AppPaths::settingsFile());
    }
};

QTEST_MAIN(TestAccountMends)
#include "tst_account_mends.moc"
