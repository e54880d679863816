/*
 * Runs the whole application start through appMain against a temporary home directory, a service
 * socket nobody serves and a recording tray, once with the window shown and once hidden. The trace
 * and trim callbacks from options() write into _steps and _trims, which the tests then compare
 * with the expected order and count. The starts leave global controllers behind, so init() resets
 * the counters before a test and cleanup() destroys the controllers after it.
 */
#include "account/account_controller.h"
#include "app/app_main.h"
#include "app/app_shell.h"
#include "core/app_settings.h"
#include "support/coro.h"
#include "support/recording_tray.h"
#include "support/test_util.h"
#include "tunnel/vpn_controller.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>
#include <unistd.h>

using namespace kavro;
using namespace std::chrono_literals;

namespace {

// Counts every time the window is shown, so a hidden start can prove it never flashed.
class ShowCounter : public QObject {
public:
    int shows = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        // The comparison adds 1 for a show event and 0 otherwise; returning false lets the window
        // still handle the event.
        shows += event->type() == QEvent::Show;
        return false;
    }
};

} // namespace

class TestStartup : public QObject {
    Q_OBJECT
    QTemporaryDir _home;
    // Lives as long as the test object, and init() does not touch its recorded calls.
    test::RecordingTray _tray;
    QStringList _steps;
    int _trims = 0;

    StartupOptions options() {
        StartupOptions o;
        // Nobody listens here: the service is "not running".
        o.serviceTarget =
            PipeTarget{(_home.path() + "/none.sock").toStdString(), "/nowhere", getuid(), {}};
        o.tray = &_tray;
        // Short enough that the 250 ms waits in the tests cover more than two such delays.
        o.hiddenTrim = 100ms;
        o.trace = [this](const char* step) { _steps << step; };
        o.trim = [this] { ++_trims; };
        return o;
    }

private slots:
    // Runs once before the first start, so settings are looked up under _home and not in the
    // user's own directories.
    void initTestCase() {
        qputenv("XDG_DATA_HOME", (_home.path() + "/data").toUtf8());
        qputenv("XDG_CONFIG_HOME", (_home.path() + "/config").toUtf8());
    }

    void init() {
        _steps.clear();
        _trims = 0;
    }

    // The app keeps these for its whole run; each start here makes its own.
    void cleanup() {
        // Deleting null does nothing, so this also works after tests that started no application.
        delete AccountController::instance();
        AccountController::setInstance(nullptr);
        if (VpnController* vpn = VpnController::instance()) {
            // The backend must be fetched while the controller still exists, and is deleted after
            // it because the controller refers to it.
            TunnelBackend* backend = vpn->backend();
            VpnController::setInstance(nullptr);
            delete vpn;
            delete backend;
        }
    }

    void hiddenFlagIsOneExactElement_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("hidden");
        QTest::newRow("none") << QStringList{} << false;
        QTest::newRow("tray") << QStringList{"--tray"} << true;
        QTest::newRow("among others") << QStringList{"-v", "--tray"} << true;
        // A case-insensitive match would accept this row, and a substring match the two below it.
        QTest::newRow("other case") << QStringList{"--Tray"} << false;
        QTest::newRow("with a value") << QStringList{"--tray=1"} << false;
        QTest::newRow("inside a word") << QStringList{"x--tray"} << false;
    }
    void hiddenFlagIsOneExactElement() {
        QFETCH(QStringList, args);
        QFETCH(bool, hidden);
        QCOMPARE(startsHidden(args), hidden);
    }

    void shownStartRunsTheStepsInOrder() {
        // A "server" in settings.json is the account server for this run.
        QDir().mkpath(_home.path() + "/data/KavroVPN");
        // The JSON text holds "\/", which decodes to a plain slash, hence the ordinary URL
        // expected from cabinetUrl() below.
        test::writeAll(_home.path() + "/data/KavroVPN/settings.json",
                       "{\"locale\":\"en\",\"server\":\"https:\\/\\/accounts.example.test\"}");
        QWidget window;
        ShowCounter counter;
        window.installEventFilter(&counter);
        test::run(appMain({}, &window, options()));

        QCOMPARE(_steps, QStringList({"args", "settings", "window", "controllers", "screens",
                                      "service", "tray", "account"}));
        QVERIFY(window.isVisible());
        // Visibility alone would miss a window that was shown, hidden and shown again.
        QCOMPARE(counter.shows, 1);
        QCOMPARE(window.size(), QSize(1280, 800));
        QCOMPARE(window.minimumSize(), QSize(1100, 700));
        QCOMPARE(window.windowTitle(), QStringLiteral("KavroVPN"));
        QCOMPARE(window.palette().color(QPalette::Window), QColor(10, 0, 4));
        const QRect screen = window.screen()->availableGeometry();
        // Allows rounding: offsets of 2 and 2 pixels pass, 3 and 2 do not.
        QVERIFY2((window.geometry().center() - screen.center()).manhattanLength() <= 4,
                 qPrintable(QString("%1,%2 vs %3,%4")
                                .arg(window.geometry().center().x())
                                .arg(window.geometry().center().y())
                                .arg(screen.center().x())
                                .arg(screen.center().y())));
        QCOMPARE(AppSettings::instance()->locale(), QStringLiteral("en"));
        QCOMPARE(AccountController::instance()->cabinetUrl(),
                 QStringLiteral("https://accounts.example.test/dashboard"));

        // The service is not running, yet everything came up: the controller says why.
        QCOMPARE(VpnController::instance()->error(), std::optional<QString>("unavailable"));
        QVERIFY(window.findChild<AppShell*>());
        QVERIFY(_tray.calls.contains("preventClose"));
        QTest::qWait(250);
        QCOMPARE(_trims, 0); // only a hidden start trims
    }

    void hiddenStartNeverShowsTheWindowAndTrimsOnce() {
        QWidget window;
        ShowCounter counter;
        window.installEventFilter(&counter);
        test::run(appMain({"--tray"}, &window, options()));
        QCOMPARE(_steps.last(), QStringLiteral("account"));
        QVERIFY(!window.isVisible());
        QCOMPARE(window.size(), QSize(1280, 800)); // configured all the same
        // The trim comes from a delay, so this polls; the wait after it would expose a repeated
        // trim.
        QTRY_COMPARE(_trims, 1);
        QTest::qWait(250);
        QCOMPARE(_trims, 1);
        // Checked last, so the count also covers the time around the trim.
        QCOMPARE(counter.shows, 0);
    }
};

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
