#include "core/app_log.h"
#include "core/app_paths.h"
#include "support/coro.h"
#include "support/scripted_service.h"
#include "tunnel/pipe_backend.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QtTest>
#include <unistd.h>

using namespace kavro;
using namespace std::chrono_literals;
using test::failureOf;
using test::ScriptedService;

namespace {

QByteArray line(const Json& j) {
    return QByteArray::fromStdString(j.dump()) + '\n';
}

QByteArray failure(const Json& request, const Json& error) {
    Json reply = Json::object();
    reply["id"] = request["id"];
    reply["ok"] = false;
    if (!error.is_null())
        reply["error"] = error;
    return line(reply);
}

int count(const ScriptedService& service, const char* cmd) {
    int n = 0;
    for (const Json& r : service.requests())
        n += r.value("cmd", "") == cmd;
    return n;
}

} // namespace

class TestPipeBackend : public QObject {
    Q_OBJECT

private slots:
    void requestWhileDisconnectedFailsAtOnce() {
        PipeBackend backend(PipeTarget{"/nonexistent.sock", "/x", getuid(), {}});
        auto e = failureOf(backend.list());
        QVERIFY(e);
        QCOMPARE(e->code, QStringLiteral("unavailable"));
        QCOMPARE(e->message, QStringLiteral("KavroVPN service is not running"));
        e = failureOf(backend.start());
        QVERIFY(e);
        QCOMPARE(e->code, QStringLiteral("unavailable"));
        QVERIFY(!backend.connected());
    }

    void concurrentStartsShareOneAttempt() {
        ScriptedService service;
        service.setHandler(ScriptedService::helloThen(nullptr));
        PipeBackend backend(service.target());
        QSignalSpy states(&backend, &TunnelBackend::states);
        auto first = backend.start();
        auto second = backend.start();
        test::run(std::move(first));
        test::run(std::move(second));
        QVERIFY(backend.connected());
        QCOMPARE(count(service, "hello"), 1);
        for (const Json& r : service.requests())
            if (r["cmd"] == "hello")
                QCOMPARE(r["args"].dump(), std::string(R"({"client_version":"1.0.0"})"));
        QCOMPARE(states.count(), 1);
        QTRY_COMPARE(count(service, "subscribe"), 1);
    }

    void helloWithoutStateFailsTheAttempt() {
        ScriptedService service;
        service.setHandler([](const Json& r) { return ScriptedService::ok(r); });
        PipeBackend backend(service.target());
        const auto e = failureOf(backend.start());
        QVERIFY(e);
        QCOMPARE(e->code, QStringLiteral("bad_response"));
    }

    void serviceErrorsReachTheCaller() {
        ScriptedService service;
        service.setHandler(ScriptedService::helloThen([](const Json& r)
                                                          -> std::optional<QByteArray> {
            if (r["cmd"] == "remove")
                return failure(r, Json());
            if (r["cmd"] == "rename")
                return failure(r, Json::parse(R"({"message":"odd"})"));
            return failure(
                r,
                Json::parse(
                    R"({"code":"invalid_config","message":"bad","details":{"key":"MTU","line":3}})"));
        }));
        PipeBackend backend(service.target());
        test::run(backend.start());

        auto e = failureOf(backend.remove("a"));
        QCOMPARE(e->code, QStringLiteral("internal"));
        QCOMPARE(e->message, QString());
        QVERIFY(!e->details);
        e = failureOf(backend.rename("a", "b"));
        QCOMPARE(e->code, QStringLiteral("internal"));
        QCOMPARE(e->message, QStringLiteral("odd"));
        e = failureOf(backend.importConf("[Interface]", std::nullopt));
        QCOMPARE(e->code, QStringLiteral("invalid_config"));
        QCOMPARE(e->toString(), QStringLiteral("BackendException(invalid_config): bad"));
        QCOMPARE(e->details->dump(), std::string(R"({"key":"MTU","line":3})"));
        // Without a name only the text travels.
        QCOMPARE(service.requests().back()["args"].dump(),
                 std::string(R"({"text":"[Interface]"})"));
        QCOMPARE(service.requests().back()["cmd"], "import_conf");
    }

    void pingResultsAndIds() {
        ScriptedService service;
        service.setHandler(ScriptedService::helloThen([](const Json& r)
                                                          -> std::optional<QByteArray> {
            return ScriptedService::ok(
                r,
                Json::parse(
                    R"({"results":[{"config_id":"a","ping_ms":12.7},{"config_id":"b","ping_ms":null}]})"));
        }));
        PipeBackend backend(service.target());
        test::run(backend.start());
        const PingResults pings = test::run(backend.ping({"a", "b"}));
        QCOMPARE(pings.value("a"), std::optional<int>(12));
        QVERIFY(pings.contains("b") && !pings.value("b").has_value());
        // The event connection's "subscribe" may come in after it: the ping is found by name.
        const QList<Json> sent = service.requests();
        const auto ping = std::find_if(sent.begin(), sent.end(),
                                       [](const Json& r) { return r.value("cmd", "") == "ping"; });
        QVERIFY(ping != sent.end());
        QCOMPARE(ping->dump(),
                 std::string(R"({"id":2,"cmd":"ping","args":{"config_ids":["a","b"]}})"));
    }

    void malformedAnswerFailsOnlyThatCall() {
        ScriptedService service;
        service.setHandler(
            ScriptedService::helloThen([](const Json& r) -> std::optional<QByteArray> {
                if (r["cmd"] == "list")
                    return ScriptedService::ok(r, Json::parse(R"({"configs":[{"id":5}]})"));
                return ScriptedService::ok(r, Json::parse(R"({"mode":"only","rules":["a.com"]})"));
            }));
        PipeBackend backend(service.target());
        test::run(backend.start());
        QCOMPARE(failureOf(backend.list())->code, QStringLiteral("bad_response"));
        const RoutingSettings routing = test::run(backend.getRouting());
        QCOMPARE(routing.mode, RoutingMode::only);
        QCOMPARE(routing.rules, QStringList{"a.com"});
    }

    // A silent service times requests out; the late reply is dropped and the next request still
    // gets its own answer.
    void silentServiceTimesOut() {
        ScriptedService service;
        std::optional<Json> held;
        service.setHandler(
            ScriptedService::helloThen([&](const Json& r) -> std::optional<QByteArray> {
                if (r["cmd"] == "list") {
                    held = r;
                    return std::nullopt;
                }
                return ScriptedService::ok(r);
            }));
        PipeBackend backend(service.target(), 200ms);
        test::run(backend.start());
        const auto e = failureOf(backend.list());
        QCOMPARE(e->code, QStringLiteral("timeout"));
        QCOMPARE(e->message, QStringLiteral("list timed out"));
        QVERIFY(held);
        service.broadcast(ScriptedService::ok(*held, Json::parse(R"({"configs":[]})")));
        QVERIFY(!failureOf(backend.disconnect()));
        QVERIFY(backend.connected());
    }

    // Changing the tunnel may wait for an administrator's password asked by the service: a
    // connect answered after the usual time-out still succeeds.
    void tunnelChangesWaitLonger() {
        ScriptedService service;
        std::optional<Json> held;
        service.setHandler(
            ScriptedService::helloThen([&](const Json& r) -> std::optional<QByteArray> {
                if (r["cmd"] == "connect") {
                    held = r;
                    return std::nullopt;
                }
                return ScriptedService::ok(r);
            }));
        PipeBackend backend(service.target(), 200ms);
        test::run(backend.start());
        QTimer::singleShot(700ms, &service, [&] {
            if (held)
                service.broadcast(ScriptedService::ok(*held));
        });
        QVERIFY(!failureOf(backend.connect(QStringLiteral("c1"))));
        QVERIFY(held);
    }

    void hugeReplyLine() {
        ScriptedService service;
        const std::string name(10 * 1024 * 1024, 'n');
        service.setHandler(
            ScriptedService::helloThen([&](const Json& r) -> std::optional<QByteArray> {
                Json config = Json::object();
                config["id"] = "big";
                config["name"] = name;
                return ScriptedService::ok(r, Json::object({{"configs", Json::array({config})}}));
            }));
        PipeBackend backend(service.target());
        test::run(backend.start());
        const auto configs = test::run(backend.list());
        QCOMPARE(configs.size(), 1);
        QCOMPARE(configs.front().name.size(), qsizetype(name.size()));
    }

    // A reply that is not UTF-8 cannot be trusted to belong to its request: the connection
    // counts as lost.
    void invalidUtf8ReplyLosesTheConnection() {
        ScriptedService service;
        service.setHandler(ScriptedService::helloThen([](const Json&) -> std::optional<QByteArray> {
            return QByteArray("{\"id\":2,\"ok\":true,\"result\":{\"x\":\"\xC0\xAF\"}}\n");
        }));
        PipeBackend backend(service.target(), 30s, 10min);
        test::run(backend.start());
        const auto e = failureOf(backend.list());
        QCOMPARE(e->code, QStringLiteral("unavailable"));
        QCOMPARE(e->message, QStringLiteral("connection lost"));
        QVERIFY(!backend.connected());
    }

    // Events are handed on; a malformed one is dropped and noted in the app log.
    void eventsAreRepublished() {
        QTemporaryDir home;
        AppPaths::initAt(home.path());
        ScriptedService service;
        service.setHandler(ScriptedService::helloThen(nullptr));
        PipeBackend backend(service.target());
        QSignalSpy states(&backend, &TunnelBackend::states);
        QSignalSpy stats(&backend, &TunnelBackend::stats);
        QSignalSpy configs(&backend, &TunnelBackend::configsChanged);
        QSignalSpy routing(&backend, &TunnelBackend::routingStatus);
        test::run(backend.start());
        QTRY_COMPARE(count(service, "subscribe"), 1);
        QVERIFY(!backend.lastRoutingStatus());
        service.broadcast("not json\n[1,2]\n{\"event\":\"stats\",\"data\":{\"rx_bps\":\"fast\"}}\n"
                          "{\"event\":\"mystery\",\"data\":{}}\n");
        service.broadcast(
            line(Json::parse(R"({"event":"state","data":{"state":"on","config_id":"a"}})")));
        service.broadcast(
            line(Json::parse(R"({"event":"stats","data":{"rx_bps":1500.9,"tx_bps":10}})")));
        service.broadcast(
            line(Json::parse(R"({"event":"configs","data":[{"id":"a"},{"id":"b"}]})")));
        service.broadcast(line(Json::parse(
            R"({"event":"routing","data":{"active":false,"error":{"code":"split_driver_busy","details":{"owner":"x.exe"}}}})")));
        QTRY_COMPARE(routing.count(), 1);
        QCOMPARE(states.count(), 2); // hello, then the event
        QCOMPARE(backend.state().phase, TunnelPhase::on);
        QCOMPARE(stats.count(), 1); // the wrong-typed one was dropped
        QCOMPARE(stats.front().front().value<TunnelStats>().rxBps, 1500);
        QCOMPARE(configs.front().front().value<QList<ConfigMeta>>().size(), 2);
        QCOMPARE(backend.lastRoutingStatus()->code, QStringLiteral("split_driver_busy"));
        QCOMPARE(backend.lastRoutingStatus()->owner, QStringLiteral("x.exe"));
        QFile log(AppLog::logFile());
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.readAll().contains("[event] "));
    }

    // The service goes away while a request waits: it fails, the state drops to off, and the
    // backend reconnects after the delay.
    void lostConnectionReconnects() {
        ScriptedService service;
        service.setHandler(ScriptedService::helloThen([](const Json&) { return std::nullopt; }));
        PipeBackend backend(service.target(), 30s, 300ms, 100ms);
        test::run(backend.start());
        QTRY_COMPARE(service.clientCount(), 2);
        QSignalSpy states(&backend, &TunnelBackend::states);
        QSignalSpy availability(&backend, &TunnelBackend::availabilityChanged);
        auto pending = backend.list();
        QTRY_COMPARE(count(service, "list"), 1);
        service.dropClients();
        const auto e = failureOf(std::move(pending));
        QCOMPARE(e->message, QStringLiteral("connection lost"));
        QVERIFY(!states.isEmpty());
        QCOMPARE(states.front().front().value<TunnelState>(), TunnelState{});
        QCOMPARE(availability.count(), 1);
        QCOMPARE(availability.front().front().toBool(), false);
        QTRY_COMPARE(count(service, "hello"), 2);
        QTRY_VERIFY(backend.connected());
        QTRY_COMPARE(availability.back().front().toBool(), true); // once "hello" is answered
    }

    // A service that stays away for a while (a restart, an upgrade) is found again when it is
    // back, however many attempts that takes; requests meanwhile fail at once.
    void keepsTryingUntilTheServiceIsBack() {
        ScriptedService service;
        service.setHandler(ScriptedService::helloThen(nullptr));
        PipeBackend backend(service.target(), 30s, 100ms, 100ms);
        test::run(backend.start());
        QSignalSpy availability(&backend, &TunnelBackend::availabilityChanged);
        service.close();
        QTRY_VERIFY(!backend.connected());
        QTest::qWait(600); // several attempts fail meanwhile
        QCOMPARE(failureOf(backend.list())->message,
                 QStringLiteral("KavroVPN service is not running"));
        QCOMPARE(availability.count(), 1);
        service.listen();
        QTRY_COMPARE(count(service, "hello"), 2);
        QTRY_COMPARE(availability.back().front().toBool(), true);
        QVERIFY(backend.connected());
    }

    // An answer line past any sane size counts as a lost connection, not as memory to fill.
    void endlessLineLosesTheConnection() {
        ScriptedService service;
        service.setHandler(ScriptedService::helloThen([](const Json&) -> std::optional<QByteArray> {
            return QByteArray(PipeWorker::kMaxLine + 1024 * 1024, 'x');
        }));
        PipeBackend backend(service.target(), 30s, 10min);
        test::run(backend.start());
        QCOMPARE(failureOf(backend.list())->message, QStringLiteral("connection lost"));
    }
};

QTEST_MAIN(TestPipeBackend)
#include "tst_pipe_backend.moc"
