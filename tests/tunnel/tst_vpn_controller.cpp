/*
 * Drives the VPN controller through a pipe backend, mostly against a real service process whose
 * tunnels can be made to fail on demand with sim_fail. Calls go through run(), but the tunnel's
 * phase changes arrive later as events, so the tests poll for them with QTRY_ macros. The selected
 * configuration and the auto-select switch live in a settings singleton that outlasts each
 * controller, which is why they are reset before every test.
 */
#include "core/app_paths.h"
#include "core/app_settings.h"
#include "support/coro.h"
#include "support/scripted_service.h"
#include "support/service_process.h"
#include "support/sim_configs.h"
#include "tunnel/pipe_backend.h"
#include "tunnel/vpn_controller.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>
#include <unistd.h>

using namespace kavro;
using namespace std::chrono_literals;
using test::confFor;
using test::failureOf;
using test::kSilent;
using test::run;
using test::simFail;

// _home is shared by all tests of the class; it holds the application's paths for the whole run.
class TestVpnController : public QObject {
    Q_OBJECT
    QTemporaryDir _home;

    // Member order matters: the controller keeps a pointer to the backend, so it is built after it
    // and destroyed before it. The process is only described at construction; each test starts it
    // itself.
    struct Rig {
        test::ServiceProcess service;
        PipeBackend backend;
        VpnController vpn;
        // Shorter timings than the backend's defaults would need spelling out, so that lost
        // connections are retried within a test's patience.
        Rig() : backend(service.target(), 5s, 200ms, 200ms), vpn(&backend) {}
    };

private slots:
    // Qt Test calls this before each test function. Without it, an auto-select switch or a
    // selected id set by one test would steer the next.
    void init() {
        AppPaths::initAt(_home.path());
        AppSettings::instance()->resetToDefaults();
    }

    void serviceMissing() {
        PipeBackend backend(PipeTarget{"/nonexistent.sock", "/x", getuid(), {}});
        VpnController vpn(&backend);
        // A missing service does not make init() fail: it finishes, and the trouble shows in
        // error().
        run(vpn.init());
        QCOMPARE(vpn.error(), std::optional<QString>("unavailable"));
        QVERIFY(vpn.configs().isEmpty());
        QVERIFY(!vpn.selected());
        run(vpn.connect()); // nothing to connect: no call, no new error
        QCOMPARE(vpn.error(), std::optional<QString>("unavailable"));
        QCOMPARE(vpn.state().phase, TunnelPhase::off);
    }

    void importSelectsOnlyTheFirst() {
        Rig rig;
        QVERIFY(rig.service.start());
        run(rig.vpn.init());
        QVERIFY(!rig.vpn.error());
        const ConfigMeta a = run(rig.vpn.import(confFor("127.0.0.1", 0), QStringLiteral("A")));
        // The first import finds nothing selected and takes the selection; the second below leaves
        // it alone.
        QCOMPARE(AppSettings::instance()->selectedConfigId(), std::optional(a.id));
        const ConfigMeta b = run(rig.vpn.import(confFor("127.0.0.1", 1)));
        QCOMPARE(AppSettings::instance()->selectedConfigId(), std::optional(a.id));
        QCOMPARE(rig.vpn.configs().size(), 2);
        QCOMPARE(rig.vpn.selected()->id, a.id);

        // An id that matches no configuration falls back to the first in the list instead of
        // leaving nothing selected.
        AppSettings::instance()->setSelectedConfigId(QStringLiteral("gone"));
        QCOMPARE(rig.vpn.selected()->id, rig.vpn.configs().front().id);

        // The same arguments as for b, so the same configuration: it is refused although b was
        // imported without a name.
        const auto e = failureOf(rig.vpn.import(confFor("127.0.0.1", 1)));
        QCOMPARE(e->code, QStringLiteral("duplicate"));
        run(rig.vpn.rename(b.id, QStringLiteral("Bee")));
        QCOMPARE(rig.vpn.configs().back().name, QStringLiteral("Bee"));
        run(rig.vpn.remove(b.id));
        QCOMPARE(rig.vpn.configs().size(), 1);
    }

    // Connect, watch the chart fill, disconnect: the whole road through the real service.
    void connectFillsHistoryThenDisconnect() {
        Rig rig;
        QVERIFY(rig.service.start());
        run(rig.vpn.init());
        const ConfigMeta a = run(rig.vpn.import(confFor("127.0.0.1", 0)));
        // Every notification counts, a late "configs" one too: record phase changes only.
        QList<TunnelPhase> phases{rig.vpn.state().phase};
        // The list was seeded with the current phase, so back() has an element from the first
        // notification on.
        connect(&rig.vpn, &VpnController::changed, this, [&] {
            if (phases.back() != rig.vpn.state().phase)
                phases << rig.vpn.state().phase;
        });
        run(rig.vpn.toggle());
        // toggle() returning does not mean the tunnel is up; the phase follows with the service's
        // events.
        QTRY_COMPARE(rig.vpn.state().phase, TunnelPhase::on);
        QCOMPARE(rig.vpn.active()->id, a.id);
        QTRY_VERIFY(rig.vpn.history().size() >= 3);
        QVERIFY(rig.vpn.stats().rxBytes > 0);
        run(rig.vpn.toggle());
        QTRY_COMPARE(rig.vpn.state().phase, TunnelPhase::off);
        QCOMPARE(rig.vpn.stats(), TunnelStats{});
        // Compared as a whole, so a skipped phase fails the test just as an extra one does.
        QCOMPARE(phases,
                 (QList<TunnelPhase>{TunnelPhase::off, TunnelPhase::connecting, TunnelPhase::on,
                                     TunnelPhase::disconnecting, TunnelPhase::off}));
    }

    void autoSelectPicksTheFastest() {
        Rig rig;
        QVERIFY(rig.service.start());
        run(rig.vpn.init());
        // Imported first, so it is also the selected one: reaching the other proves that the ping
        // and not the selection made the choice.
        const ConfigMeta slow = run(rig.vpn.import(confFor(kSilent, 0)));
        const ConfigMeta fast = run(rig.vpn.import(confFor("127.0.0.1", 1)));
        AppSettings::instance()->setAutoSelect(true);
        run(rig.vpn.connect());
        // connect() measures before it chooses, so the results are there once it has finished.
        QVERIFY(rig.vpn.pings().value(fast.id).has_value());
        QVERIFY(!rig.vpn.pings().value(slow.id).has_value());
        QTRY_COMPARE(rig.vpn.state().phase, TunnelPhase::on);
        QCOMPARE(rig.vpn.state().configId, std::optional(fast.id));
    }

    void fastestRanksByPingThenOrder() {
        Rig rig;
        QVERIFY(rig.service.start());
        run(rig.vpn.init());
        run(rig.vpn.import(confFor(kSilent, 0)));
        run(rig.vpn.import(confFor(kSilent, 1)));
        run(rig.vpn.refreshPings());
        // Nobody answered: the earlier configuration wins the tie.
        QCOMPARE(rig.vpn.fastest()->id, rig.vpn.configs().front().id);
        // The argument names ids to leave out. Without the first, the second wins; without both,
        // there is no candidate and the result is empty.
        QCOMPARE(rig.vpn.fastest({rig.vpn.configs().front().id})->id, rig.vpn.configs().back().id);
        QVERIFY(!rig.vpn.fastest({rig.vpn.configs().front().id, rig.vpn.configs().back().id}));
    }

    // A tunnel that breaks while on fails over to the next fastest configuration.
    void failoverWalksByPing() {
        Rig rig;
        QVERIFY(rig.service.start());
        run(rig.vpn.init());
        const ConfigMeta a = run(rig.vpn.import(confFor("127.0.0.1", 0)));
        // Never answers a ping, so it ranks behind a and is left as the fallback.
        const ConfigMeta b = run(rig.vpn.import(confFor(kSilent, 1)));
        AppSettings::instance()->setAutoSelect(true);
        run(rig.vpn.connect());
        QTRY_COMPARE(rig.vpn.state().phase, TunnelPhase::on);
        QCOMPARE(rig.vpn.state().configId, std::optional(a.id));

        // Breaks the running tunnel at once with the given error code.
        run(rig.backend._call("sim_fail", simFail("now", "peer_gone")));
        QTRY_COMPARE(rig.vpn.state().configId, std::optional(b.id));
        QTRY_COMPARE(rig.vpn.state().phase, TunnelPhase::on);
        // A failed configuration is remembered so that the same run does not return to it.
        QCOMPARE(rig.vpn.failedIds(), QSet<QString>{a.id});

        // The last candidate fails too: the run ends in error with the list emptied.
        run(rig.backend._call("sim_fail", simFail("now", "peer_gone")));
        QTRY_COMPARE(rig.vpn.state().phase, TunnelPhase::error);
        QTRY_VERIFY(rig.vpn.failedIds().isEmpty());
        // With the list emptied, a would be eligible again; the wait shows that no new attempt
        // starts.
        QTest::qWait(400);
        QCOMPARE(rig.vpn.state().phase, TunnelPhase::error);
        // The state still names the last configuration tried, with its error.
        QCOMPARE(rig.vpn.state().configId, std::optional(b.id));
        QCOMPARE(rig.vpn.state().error->code, QStringLiteral("peer_gone"));
    }

    void failureWhileConnectingNeedsHandshakeTimeout() {
        Rig rig;
        QVERIFY(rig.service.start());
        run(rig.vpn.init());
        const ConfigMeta a = run(rig.vpn.import(confFor("127.0.0.1", 0)));
        const ConfigMeta b = run(rig.vpn.import(confFor(kSilent, 1)));
        AppSettings::instance()->setAutoSelect(true);
        // Armed before connect(), as it is to strike the attempt that follows.
        run(rig.backend._call("sim_fail", simFail("connect", "bad_key")));
        run(rig.vpn.connect());
        QTRY_COMPARE(rig.vpn.state().phase, TunnelPhase::error);
        // Gives a mistaken failover time to show itself: the phase alone would look right for a
        // moment.
        QTest::qWait(400);
        QCOMPARE(rig.vpn.state().configId, std::optional(a.id)); // no failover

        // The same setup with another code: a timed-out handshake does move on to b. That b then
        // reaches "on" shows the armed failure struck only a's attempt.
        run(rig.backend._call("sim_fail", simFail("connect", "handshake_timeout")));
        run(rig.vpn.connect(a.id));
        QTRY_COMPARE(rig.vpn.state().configId, std::optional(b.id));
        QTRY_COMPARE(rig.vpn.state().phase, TunnelPhase::on);
    }

    void connectFailureBecomesTheError() {
        Rig rig;
        QVERIFY(rig.service.start());
        run(rig.vpn.init());
        // A refused call ends up in error() and leaves the phase at off, unlike a tunnel that
        // fails, which puts the phase itself in error.
        run(rig.vpn.connect(QStringLiteral("no-such-id")));
        QCOMPARE(rig.vpn.error(), std::optional<QString>("config_not_found"));
        QCOMPARE(rig.vpn.state().phase, TunnelPhase::off);
    }

    // The service is killed while the app is connected and comes back a while later (as an
    // upgrade or a supervisor restart does): the notice shows at once, goes when the service
    // answers again, and a press connects without restarting the app. The 10 s outage is
    // scaled down with the back-off.
    void outlivesAServiceRestart() {
        Rig rig;
        QVERIFY(rig.service.start());
        run(rig.vpn.init());
        run(rig.vpn.import(confFor("127.0.0.1", 0)));
        run(rig.vpn.connect());
        QTRY_COMPARE(rig.vpn.state().phase, TunnelPhase::on);

        QElapsedTimer sinceKill;
        rig.service.kill();
        sinceKill.start();
        QTRY_COMPARE(rig.vpn.error(), std::optional<QString>("unavailable"));
        // QTRY_COMPARE would wait for seconds; this holds the notice to half a second, with no
        // call made in between.
        QVERIFY2(sinceKill.elapsed() < 500, "the notice waited for a press");
        // The dead service can send no event, so the controller has to reset phase and figures by
        // itself.
        QCOMPARE(rig.vpn.state().phase, TunnelPhase::off);
        QCOMPARE(rig.vpn.stats(), TunnelStats{});
        QTest::qWait(1000); // down for several retries
        QCOMPARE(rig.vpn.error(), std::optional<QString>("unavailable"));

        // The same process object starts again, so the target given to the backend at construction
        // still applies.
        QVERIFY(rig.service.start());
        // Nothing is called here: the notice must clear through the backend's own reconnection.
        QTRY_VERIFY(!rig.vpn.error());
        QCOMPARE(rig.vpn.configs().size(), 1); // reloaded: kept on disk by the service
        run(rig.vpn.toggle());
        QTRY_COMPARE(rig.vpn.state().phase, TunnelPhase::on); // events flow again too
    }

    // The chart keeps five minutes: the 301st point pushes out the oldest; "on" starts afresh.
    void historyIsBounded() {
        test::ScriptedService service;
        // After the greeting, every request gets an empty configuration list, which is enough for
        // init().
        service.setHandler(test::ScriptedService::helloThen([](const Json& r) {
            return test::ScriptedService::ok(r, Json::parse(R"({"configs":[]})"));
        }));
        PipeBackend backend(service.target());
        VpnController vpn(&backend);
        run(vpn.init());
        // The backend holds two connections; a broadcast reaches only clients already there, so
        // both must be up first.
        QTRY_COMPARE(service.clientCount(), 2);
        QByteArray burst;
        // One line for each point, numbered by rx_bps, so a value tells its place in the sequence.
        for (int i = 1; i <= 301; ++i)
            burst += "{\"event\":\"stats\",\"data\":{\"rx_bps\":" + QByteArray::number(i) + "}}\n";
        service.broadcast(burst);
        // The last value has arrived, so all 301 lines are processed and the history can be
        // checked without polling.
        QTRY_COMPARE(vpn.stats().rxBps, 301);
        QCOMPARE(vpn.history().size(), size_t(300));
        // 301 points into 300 places push out one, the point with value 1, so 2 is now the oldest.
        QCOMPARE(vpn.history().front().rxBps, 2);
        service.broadcast(
            "{\"event\":\"state\",\"data\":{\"state\":\"on\",\"config_id\":\"x\"}}\n");
        QTRY_COMPARE(vpn.state().phase, TunnelPhase::on);
        QVERIFY(vpn.history().empty());
        QCOMPARE(vpn.stats().rxBps, 301); // "on" keeps the last figures
    }
};

QTEST_MAIN(TestVpnController)
#include "tst_vpn_controller.moc"
