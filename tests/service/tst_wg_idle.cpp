// A healthy tunnel left alone with no keepalive stays up: the liveness check never mistakes
// quiet for dead, across the key renewal at two minutes and the key expiry at three. A suite of
// its own so that its minutes of waiting run beside the other suites.

#include "core/app_paths.h"
#include "wg_rig.h"

#include <QtTest>

using namespace kavro;
using test::Client;
using test::WgLab;

class TestWgIdle : public QObject {
    Q_OBJECT
    std::unique_ptr<WgLab> _lab;
    QTemporaryDir _home;

private slots:
    void initTestCase() {
        KAVRO_SET_UP_WG_LAB(_lab);
        AppPaths::initAt(_home.path());
    }

    void cleanupTestCase() { _lab.reset(); }

    void quietTunnelStaysUpForMinutes() {
        auto svc = test::wgService(*_lab);
        std::unique_ptr<Client> c;
        QVERIFY(!test::bringUp(*_lab, *svc, c, test::quietConf(*_lab)).isEmpty());
        const QString first = test::str(c->event("stats")["handshake_at"]);
        // No state event at all: the tunnel stays "on" the whole time.
        constexpr int kIdleMs = 185 * 1000;
        const Json state = c->event("state", kIdleMs);
        QVERIFY2(state.is_discarded(), state.dump().c_str());
        // The keys were renewed on the way: the probes keep the session fresh.
        const QString last = test::str(c->event("stats")["handshake_at"]);
        QVERIFY2(last > first, qPrintable(first + " -> " + last));
        const test::Ran ping = _lab->client({"ping", "-c", "1", "-W", "2", WgLab::kServerTunnel});
        QVERIFY2(ping.code == 0, ping.out.constData());
        QVERIFY(svc->stop());
    }
};

QTEST_MAIN(TestWgIdle)
#include "tst_wg_idle.moc"
