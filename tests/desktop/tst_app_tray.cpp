#include "core/app_paths.h"
#include "core/app_settings.h"
#include "desktop/app_tray.h"
#include "support/coro.h"
#include "support/recording_tray.h"
#include "support/scripted_service.h"
#include "tunnel/pipe_backend.h"
#include "tunnel/vpn_controller.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

using namespace kavro;
using namespace std::chrono_literals;
using test::RecordingTray;
using test::ScriptedService;

namespace {

Json oneConfig() {
    return Json::parse(R"({"configs":[{"id":"c1","name":"Amsterdam","version":"wg",
        "source":"file","created_at":"2026-01-01T00:00:00Z"}]})");
}

} // namespace

class TestAppTray : public QObject {
    Q_OBJECT
    QTemporaryDir _data;
    std::unique_ptr<ScriptedService> _service;
    std::unique_ptr<PipeBackend> _backend;
    std::unique_ptr<VpnController> _vpn;
    bool _silent = false; // the service stops answering disconnects

    bool sawCommand(const char* cmd) const {
        for (const Json& r : _service->requests())
            if (r.is_object() && r.value("cmd", "") == cmd)
                return true;
        return false;
    }

    void setPhase(const char* phase) {
        QVERIFY(_service->sendStateUntil(phase, "c1",
                                         [&] { return phaseName(_vpn->state().phase) == phase; }));
    }

private slots:
    void initTestCase() { AppPaths::initAt(_data.path()); }

    void init() {
        AppSettings::instance()->resetToDefaults();
        _silent = false;
        _service = std::make_unique<ScriptedService>();
        _service->setHandler(
            ScriptedService::helloThen([this](const Json& r) -> std::optional<QByteArray> {
                const std::string cmd = r.value("cmd", "");
                if (cmd == "list")
                    return ScriptedService::ok(r, oneConfig());
                if (cmd == "disconnect" && _silent)
                    return std::nullopt;
                return ScriptedService::ok(r);
            }));
        // A short request limit, so a request the silent service never answers ends inside
        // the test rather than outliving it.
        _backend = std::make_unique<PipeBackend>(_service->target(), 1s);
        _backend->setControlTimeout(1s); // no password is asked for here
        _vpn = std::make_unique<VpnController>(_backend.get());
        VpnController::setInstance(_vpn.get());
        test::run(_vpn->init());
    }

    void cleanup() {
        VpnController::setInstance(nullptr);
        _vpn.reset();
        _backend.reset();
        _service.reset();
    }

    void statusAndMenuFollowThePhase_data() {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("toggle");
        QTest::addColumn<bool>("toggleEnabled");
        QTest::newRow("off ru") << "off"
                                << "ru"
                                << "Не защищено"
                                << "Подключить" << true;
        QTest::newRow("off en") << "off"
                                << "en"
                                << "Not protected"
                                << "Connect" << true;
        QTest::newRow("connecting ru") << "connecting"
                                       << "ru"
                                       << "Подключаемся…"
                                       << "Отключить" << true;
        QTest::newRow("connecting en") << "connecting"
                                       << "en"
                                       << "Connecting…"
                                       << "Disconnect" << true;
        QTest::newRow("on ru") << "on"
                               << "ru"
                               << "Защищено · Amsterdam"
                               << "Отключить" << true;
        QTest::newRow("on en") << "on"
                               << "en"
                               << "Protected · Amsterdam"
                               << "Disconnect" << true;
        QTest::newRow("disconnecting ru") << "disconnecting"
                                          << "ru"
                                          << "Отключаем…"
                                          << "Подключить" << false;
        QTest::newRow("disconnecting en") << "disconnecting"
                                          << "en"
                                          << "Disconnecting…"
                                          << "Connect" << false;
        QTest::newRow("error ru") << "error"
                                  << "ru"
                                  << "Нет соединения"
                                  << "Подключить" << true;
        QTest::newRow("error en") << "error"
                                  << "en"
                                  << "No connection"
                                  << "Connect" << true;
    }
    void statusAndMenuFollowThePhase() {
        QFETCH(QString, phase);
        QFETCH(QString, locale);
        QFETCH(QString, status);
        QFETCH(QString, toggle);
        QFETCH(bool, toggleEnabled);
        AppSettings::instance()->setLocale(locale);
        RecordingTray platform;
        AppTray tray(&platform);
        test::run(tray._start());
        setPhase(phase.toLatin1().constData());

        QCOMPARE(platform.toolTip, "KavroVPN · " + status);
        QCOMPARE(platform.menu.size(), 6);
        QCOMPARE(platform.menu[0].key, QStringLiteral("status"));
        QCOMPARE(platform.menu[0].caption, status);
        QVERIFY(!platform.menu[0].enabled);
        QVERIFY(platform.menu[1].separator);
        QCOMPARE(platform.entry("toggle")->caption, toggle);
        QCOMPARE(platform.entry("toggle")->enabled, toggleEnabled);
        QCOMPARE(platform.entry("open")->caption,
                 locale == "en" ? QString("Open KavroVPN") : QString("Открыть KavroVPN"));
        QVERIFY(platform.entry("open")->enabled);
        QVERIFY(platform.menu[4].separator);
        QCOMPARE(platform.entry("exit")->caption,
                 locale == "en" ? QString("Exit") : QString("Выход"));
        QCOMPARE(tray.signature(), phase + '|' + status + '|' + locale);
    }

    void onWithoutActiveConfigurationSaysProtected() {
        const TunnelState on{TunnelPhase::on, {}, {}, {}};
        QCOMPARE(AppTray::statusText(on, std::nullopt), QStringLiteral("Защищено"));
    }

    void unchangedSignatureDoesNotRebuild() {
        RecordingTray platform;
        AppTray tray(&platform);
        test::run(tray._start());
        QCOMPARE(platform.menuUpdates, 1);
        emit _vpn->changed();
        emit _vpn->changed();
        QCOMPARE(platform.menuUpdates, 1);
        // A language switch changes the signature even with the tunnel unchanged.
        AppSettings::instance()->setLocale("en");
        QCOMPARE(platform.menuUpdates, 2);
        QCOMPARE(platform.toolTip, QStringLiteral("KavroVPN · Not protected"));
    }

    void failingTrayCallsAreNotRetriedForTheSameState() {
        RecordingTray platform;
        platform.failing = {"toolTip", "menu"};
        AppTray tray(&platform);
        test::run(tray._start());
        QCOMPARE(platform.calls.count("menu"), 1);
        emit _vpn->changed();
        QCOMPARE(platform.calls.count("menu"), 1);
        platform.failing.clear();
        setPhase("on");
        QCOMPARE(platform.calls.count("menu"), 2);
    }

    // Without a notification area a hidden window could never come back: closing it quits the
    // way the tray's Exit does (the tunnel goes down first).
    void withoutTrayClosingTheWindowQuits() {
        setPhase("on");
        RecordingTray platform;
        platform.failing = {"trayListener"};
        AppTray tray(&platform);
        int trims = 0;
        tray.trim = [&] { ++trims; };
        test::run(tray._start());
        QVERIFY(!tray.hasIcon());
        QVERIFY(platform.calls.contains("preventClose"));
        QVERIFY(!platform.calls.contains("menu"));
        QSignalSpy exited(&tray, &AppTray::exited);
        tray.onWindowClose();
        QTRY_COMPARE(exited.size(), 1);
        QVERIFY(sawCommand("disconnect"));
        QVERIFY(!platform.calls.contains("hide"));
        QCOMPARE(platform.calls.last(), QStringLiteral("destroyWindow"));
        QCOMPARE(trims, 0);
    }

    void clicksOpenToggleAndPopUp() {
        RecordingTray platform;
        AppTray tray(&platform);
        test::run(tray._start());
        platform.calls.clear();
        tray.onTrayIconMouseDown(true);
        QCOMPARE(platform.calls, QStringList({"show", "focus"}));
        tray.onTrayIconMouseDown(false);
        QCOMPARE(platform.calls.last(), QStringLiteral("popUp"));
        tray.onTrayMenuItemClick("open");
        QCOMPARE(platform.calls.mid(3), QStringList({"show", "focus"}));
        tray.onTrayMenuItemClick("unknown");
        QCOMPARE(platform.calls.size(), 5);

        setPhase("error");
        tray.onTrayMenuItemClick("toggle"); // from error: a new connection attempt
        QTRY_VERIFY(sawCommand("connect"));
        QTest::qWait(100); // the reply, written at once, ends the attempt
    }

    void eachCloseHidesAndTrimsOnce() {
        RecordingTray platform;
        AppTray tray(&platform);
        tray.trimDelay = 50ms;
        int trims = 0;
        tray.trim = [&] { ++trims; };
        test::run(tray._start());
        tray.onWindowClose();
        QCOMPARE(platform.calls.count("hide"), 1);
        QCOMPARE(trims, 0); // not before the delay
        QTRY_COMPARE(trims, 1);
        tray.onTrayMenuItemClick("open");
        tray.onWindowClose();
        QTRY_COMPARE(trims, 2);
        QTest::qWait(150);
        QCOMPARE(trims, 2);
        QCOMPARE(platform.calls.count("hide"), 2);
    }

    void exitDisconnectsThenDestroys() {
        setPhase("on");
        RecordingTray platform;
        AppTray tray(&platform);
        test::run(tray._start());
        QSignalSpy exited(&tray, &AppTray::exited);
        platform.calls.clear();
        test::run(tray._exit());
        QCOMPARE(exited.size(), 1);
        QCOMPARE(platform.calls, QStringList({"destroyTray", "allowClose", "destroyWindow"}));
        QVERIFY(sawCommand("disconnect"));
    }

    // A service that never answers must not keep the app from quitting: the wait is capped
    // far below the request's own 30-second limit.
    void exitWithSilentServiceEndsAtTheLimit() {
        setPhase("on");
        _silent = true;
        RecordingTray platform;
        platform.failing = {"destroyTray"}; // a failing step does not stop the rest
        AppTray tray(&platform);
        tray.exitLimit = 300ms;
        test::run(tray._start());
        QElapsedTimer clock;
        clock.start();
        test::run(tray._exit());
        QVERIFY(sawCommand("disconnect"));
        QVERIFY(clock.elapsed() >= 250); // Qt's coarse timers may fire up to 5 % early
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(platform.calls.contains("destroyWindow"));
        QTRY_VERIFY(_vpn->error()); // the unanswered disconnect times out in the controller
    }
};

QTEST_MAIN(TestAppTray)
#include "tst_app_tray.moc"
