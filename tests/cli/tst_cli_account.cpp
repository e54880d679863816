/*
 * Checks `kavro account` from sign-in to sign-out. Most tests call `cli::runAccountCommand` in
 * this process against an `AccountWorld`, which supplies the account server's answers, the sign-in
 * provider, the token store and the service backend. Each command gets a fresh controller, so
 * whatever a later command knows must have been kept in the world, as it would be between two runs
 * of the program. The last test starts the real executable and steers it through environment
 * variables, with the account server running in the test process.
 */
#include "account_commands.h"
#include "core/app_log.h"
#include "core/app_paths.h"
#include "core/app_settings.h"
#include "support/account_world.h"
#include "support/test_util.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QtTest>

using namespace kavro;
using namespace std::chrono_literals;
using test::AccountWorld;
using test::HttpAnswer;
using test::run;

namespace {

const QByteArray kSync = "/api/v1/app/sync";
// POST here opens a session and returns its token; DELETE closes it on sign-out.
const QByteArray kSession = "/api/v1/app/session";

struct Outcome {
    int code = -1;
    QStringList out;
    QStringList err;
    // Reads the first output line alone. With no output it gets an empty string, on which `parse`
    // throws.
    Json json() const { return Json::parse(out.value(0).toStdString()); }
};

} // namespace

class TestCliAccount : public QObject {
    Q_OBJECT
    QTemporaryDir _home;

    // `kavro account ARGS` over a fresh controller of the world (one run of the command);
    // `browse` plays the user's browser on the address the command prints.
    Outcome account(AccountWorld& world, QStringList args, bool browse = false) {
        // Shared because the printers capture it by value: a copy of `print` kept by the login
        // still has a live target.
        auto out = std::make_shared<Outcome>();
        cli::Printer print = [out](const std::string& l) { out->out << QString::fromStdString(l); };
        KavroIdLogin::UrlOpener browser;
        // Without `browse` the opener stays an empty function, and the address is only printed.
        // The coroutine's captures live in the lambda object, not in its frame, so `browser` has
        // to stay alive while it runs.
        if (browse)
            browser = [&world](QUrl uri) -> QCoro::Task<bool> {
                world.opened << uri;
                world.browse();
                co_return true;
            };
        auto controller = world.controller(world.login(cli::terminalOpener(print, browser)));
        out->code = run(cli::runAccountCommand(
            world.backend, *controller, std::move(args), print,
            [out](const std::string& e) { out->err << QString::fromStdString(e); }));
        return *out;
    }

private slots:
    // Points the app's paths at a temporary directory before any test runs, so the tests do not
    // use the user's own files.
    void initTestCase() { AppPaths::initAt(_home.path()); }
    // The settings object is shared by the whole process; resetting it before each test and each
    // data row keeps one from affecting the next.
    void init() { AppSettings::instance()->resetToDefaults(); }

    // Sign in, look, sync, sign out, each as its own run of the command, against the real
    // service; the app's controller sees the same session.
    void wholeRoundTrip() {
        AccountWorld world;
        QVERIFY(world.start());
        world.api.on(
            "POST", kSession,
            HttpAnswer::json(200, Json{{"token", "tok-cli"}, {"user", test::accountUser()}}));
        world.api.on("GET", kSync,
                     HttpAnswer::json(
                         200, test::accountPayload(
                                  test::activeSubscription(12), test::accountUser(),
                                  Json::array({test::accountConfig("r-1", "active", "Desk")}))));

        Outcome in = account(world, {"signin"}, true);
        QCOMPARE(in.code, 0);
        QCOMPARE(in.out.value(0),
                 QStringLiteral("Open this address in a browser to sign in with Kavro ID:"));
        // `value` gives an empty item when the list is too short, so missing output fails the
        // comparison instead of crashing. The printed address must be the very one the browser was
        // given.
        QCOMPARE(QUrl(in.out.value(1)), world.opened.value(0));
        QVERIFY(in.out.value(1).startsWith(world.idp.url() + "/oidc/auth?"));
        QVERIFY(in.out.contains("Signed in"));
        QVERIFY(in.out.contains("User: Ann <ann@example.org>"));
        // The token from the POST answer has reached the store, the one place the next controller
        // can take it from.
        QCOMPARE(world.store()->readNow()["vpn_token"], "tok-cli");

        // The app, started afresh, is signed in with that session.
        auto app = world.controller();
        run(app->init());
        QCOMPARE(app->status(), AccountStatus::signedIn);
        QCOMPARE(app->user()->displayName, std::optional<QString>("Ann"));
        QCOMPARE(world.api.requestsTo(kSync).last().header("Authorization"),
                 std::optional<QByteArray>("Bearer tok-cli"));

        Outcome status = account(world, {"status", "--json"});
        QCOMPARE(status.code, 0);
        // The JSON form keeps raw values: the expiry stays a full UTC timestamp and a missing
        // error is an explicit null.
        const Json j = status.json();
        QCOMPARE(j["status"], "signed_in");
        QCOMPARE(j["user"]["email"], "ann@example.org");
        QCOMPARE(j["subscription"]["plan"], "Pro");
        QCOMPARE(j["subscription"]["days_left"], 12);
        QCOMPARE(j["subscription"]["expires_at"], "2026-01-05T23:30:00.000Z");
        QCOMPARE(j["slots_used"], 2);
        QCOMPARE(j["slots_total"], 5);
        QVERIFY(j["error"].is_null());
        Outcome text = account(world, {"status"});
        // The expiry is 23:30 UTC on 5 January, half an hour before midnight. Converted to a zone
        // one hour ahead it would read 06.01.2026, so this line also pins down which day is shown.
        QCOMPARE(text.out,
                 QStringList({"Signed in", "User: Ann <ann@example.org>", "Plan: Pro (active)",
                              "Days left: 12", "Valid until: 05.01.2026", "Devices: 2 of 5"}));

        // Sync refreshes the configuration installed for this computer and drops revoked ones.
        world.install("r-1", "Old name");
        // Present locally but about to be listed as revoked, while r-1 has a name that differs
        // from the server's. One sync has to handle both.
        world.install("r-2", "Revoked");
        // Replaces the earlier answer for this path. The days drop from 12 to 11, so the output
        // shows whether the new payload was used.
        world.api.on(
            "GET", kSync,
            HttpAnswer::json(
                200, test::accountPayload(test::activeSubscription(11), test::accountUser(),
                                          Json::array({test::accountConfig("r-1", "active", "Desk"),
                                                       test::accountConfig("r-2", "revoked")}))));
        Outcome sync = account(world, {"sync"});
        QCOMPARE(sync.code, 0);
        QVERIFY(sync.out.contains("Days left: 11"));
        QList<ConfigMeta> local = run(world.backend.list());
        // r-2 is gone, and r-1 was renamed from "Old name" to "Desk" instead of being added a
        // second time.
        QCOMPARE(local.size(), 1);
        QCOMPARE(local[0].remoteId, std::optional<QString>("r-1"));
        QCOMPARE(local[0].name, QStringLiteral("Desk"));

        Outcome out = account(world, {"signout"});
        QCOMPARE(out.code, 0);
        QCOMPARE(out.out, QStringList({"Signed out"}));
        // Signing out also removes the configs that came with the account, deletes the stored
        // token and ends the session on the server.
        QVERIFY(run(world.backend.list()).isEmpty());
        QVERIFY(!world.store()->readNow().contains("vpn_token"));
        QCOMPARE(world.api.requestsTo(kSession).last().method, QByteArray("DELETE"));
        // A new controller finds no token in the store, so the sign-out lasts beyond the command
        // that made it.
        auto after = world.controller();
        run(after->init());
        QCOMPARE(after->status(), AccountStatus::signedOut);
        Outcome gone = account(world, {"status", "--json"});
        QCOMPARE(gone.json()["status"], "signed_out");
        QVERIFY(gone.json()["user"].is_null());
    }

    // An expected error line is a code, a colon and the text for the user. Exit code 1 stands for
    // a command that failed, 2 for a wrong command line.
    void failuresPrintCodeAndText_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<int>("syncStatus");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("err");
        QTest::newRow("revoked session") << QStringList{"status"} << true << 401 << 1
                                         << "session_revoked: Сессия завершена, войдите снова";
        QTest::newRow("server error")
            << QStringList{"sync"} << true << 500 << 1
            << "http_500: Не удалось выполнить действие. Повторите попытку";
        // The server would answer 200, so the error has to come from there being no session.
        QTest::newRow("sync signed out")
            << QStringList{"sync"} << false << 200 << 1 << "not_signed_in: Вы не вошли в Kavro ID";
        QTest::newRow("unknown") << QStringList{"login"} << false << 200 << 2
                                 << "usage: kavro account signin|status [--json]|sync|signout";
        // Signed in and with a working server, so the misplaced flag is the one thing that can
        // fail.
        QTest::newRow("json elsewhere")
            << QStringList{"sync", "--json"} << true << 200 << 2
            << "usage: kavro account signin|status [--json]|sync|signout";
    }
    void failuresPrintCodeAndText() {
        QFETCH(QStringList, args);
        QFETCH(bool, signedIn);
        QFETCH(int, syncStatus);
        QFETCH(int, code);
        QFETCH(QString, err);
        AccountWorld world;
        // A payload starts the world signed in; nullopt starts it signed out.
        QVERIFY(
            world.start(signedIn ? std::optional(test::accountPayload(nullptr)) : std::nullopt));
        // The body is a valid payload whatever the status, so the HTTP status alone decides
        // between success and error.
        world.api.on("GET", kSync, HttpAnswer::json(syncStatus, test::accountPayload(nullptr)));
        Outcome r = account(world, args);
        QCOMPARE(r.code, code);
        // Comparing the whole list also proves that exactly one error line was printed.
        QCOMPARE(r.err, QStringList({err}));
    }

    // A server that does not answer leaves the plan unknown: nothing is stated as a fact.
    void statusWithoutTheServerStatesNoPlan() {
        AccountWorld world;
        // The world starts with a known plan of 7 days, then the server begins to answer 503. The
        // command must not show the plan it knew before as current.
        QVERIFY(world.start(test::accountPayload(test::activeSubscription(7))));
        world.api.on("GET", kSync, HttpAnswer::json(503, Json::object()));
        Outcome r = account(world, {"status"});
        // The command fails with 1 and still prints what the stored session tells: that the user
        // is signed in.
        QCOMPARE(r.code, 1);
        QCOMPARE(r.out.value(0), QStringLiteral("Signed in"));
        QVERIFY2(r.out.contains("Plan and devices: unknown (the server did not answer)"),
                 qPrintable(r.out.join('|')));
        // The "Plan and devices: unknown" line passes, because neither prefix matches it: "Plan: "
        // needs the colon right after the word.
        for (const QString& line : r.out)
            QVERIFY2(!line.startsWith("Plan: ") && !line.startsWith("Devices: "), qPrintable(line));
    }

    // The real executable reads KAVRO_API_BASE and the app's own store; plain http to
    // anything but this computer is refused before a connection is made.
    void executableFollowsTheEnvironment() {
        test::LoopbackServer api;
        api.on("GET", kSync,
               HttpAnswer::json(200, test::accountPayload(test::activeSubscription(7))));
        QTemporaryDir data, config;
        // Both variables must be set before `AppPaths::init`, so that the token written below
        // lands where the child will look, and before `systemEnvironment`, which copies them into
        // the child's environment.
        qputenv("XDG_DATA_HOME", data.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        AppPaths::init();
        // Where the executable's platform store looks.
        KeyFileStore(AppPaths::secretsFile(), KeyFileStore::defaultKeyFile())
            .writeNow(Json{{"vpn_token", "tok-env"}});
        // Returns this process to the test directory; from here on only the child uses the two
        // temporary ones.
        AppPaths::initAt(_home.path());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KAVRO_API_BASE", api.url());
        env.insert("LC_ALL", "C.UTF-8");

        // Captures `env` by reference, so the address changed further down applies to the second
        // run.
        auto kavro = [&](const QStringList& args) {
            QProcess p;
            p.setProcessEnvironment(env);
            // Created before `start`, so a child that ends quickly cannot finish unnoticed.
            QSignalSpy done(&p, &QProcess::finished);
            p.start(test::binPath("kavro"), args);
            done.wait(20000); // the loop keeps turning: the account server is in this process
            return std::pair(p.readAllStandardOutput(), p.readAllStandardError());
        };
        auto [out, err] = kavro({"account", "status", "--json"});
        // Parsing with exceptions turned off: output that is not JSON gives a discarded value
        // instead of a parse exception.
        const Json j = Json::parse(out.trimmed().toStdString(), nullptr, false);
        QCOMPARE(j["status"], "signed_in");
        QCOMPARE(j["subscription"]["days_left"], 7);
        QCOMPARE(api.requestsTo(kSync).size(), 1);
        QCOMPARE(api.requestsTo(kSync).at(0).header("Authorization"),
                 std::optional<QByteArray>("Bearer tok-env"));

        // 0.0.0.0 reaches this server too, but it is not a loopback name: refused, never sent.
        env.insert("KAVRO_API_BASE", QStringLiteral("http://0.0.0.0:%1").arg(api.port()));
        auto [out2, err2] = kavro({"account", "sync"});
        QVERIFY2(err2.contains("insecure_address: "), err2.constData());
        // Still the one request from the first run: the address was refused before anything was
        // sent.
        QCOMPARE(api.requestsTo(kSync).size(), 1);
        // The log lies under the data directory given by the environment, so this also shows that
        // the child followed `XDG_DATA_HOME`.
        QVERIFY(test::readAll(data.path() + "/KavroVPN/logs/kavronotes.log")
                    .contains("http://0.0.0.0"));
        // The variables belong to the whole process and name directories that vanish when this
        // function ends.
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_CONFIG_HOME");
    }
};

QTEST_MAIN(TestCliAccount)
#include "tst_cli_account.moc"
