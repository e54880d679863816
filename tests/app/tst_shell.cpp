#include "app/app_shell.h"
#include "app/kavro_vpn_app.h"
#include "core/app_paths.h"
#include "core/app_settings.h"
#include "screens/configs/configs_page.h"
#include "support/coro.h"
#include "support/scripted_service.h"
#include "tunnel/pipe_backend.h"
#include "tunnel/vpn_controller.h"
#include "ui/adaptive_page.h"
#include "ui/controls.h"
#include "ui/theme.h"

#include <QDir>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>

using namespace kavro;
using test::ScriptedService;

// Qt's own table of object hooks (qhooks_p.h: version, size, Qt version, then the callbacks
// run at every QObject's construction and destruction), the one tools like GammaRay use.
extern quintptr Q_CORE_EXPORT qtHookData[];

namespace {

// Every QObject alive in the process, counted through Qt's object hooks while it exists.
class LiveObjects {
public:
    static constexpr int kAdd = 3, kRemove = 4;
    LiveObjects() {
        if (qtHookData[1] <= quintptr(kRemove))
            return; // a Qt without these hooks
        _oldAdd = qtHookData[kAdd];
        _oldRemove = qtHookData[kRemove];
        qtHookData[kAdd] = reinterpret_cast<quintptr>(&added);
        qtHookData[kRemove] = reinterpret_cast<quintptr>(&removed);
        _installed = true;
    }
    ~LiveObjects() {
        if (_installed) {
            qtHookData[kAdd] = _oldAdd;
            qtHookData[kRemove] = _oldRemove;
        }
    }
    bool installed() const { return _installed; }
    static int count() { return _count; }

private:
    static void added(QObject*) { ++_count; }
    static void removed(QObject*) { --_count; }
    static inline std::atomic<int> _count{0};
    quintptr _oldAdd = 0, _oldRemove = 0;
    bool _installed = false;
};

// Lets every deferred deletion and queued event run.
void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTest::qWait(60);
    }
}

QString rendersDir() {
    const QString dir = QCoreApplication::applicationDirPath() + "/../renders";
    QDir().mkpath(dir);
    return dir;
}

} // namespace

class TestShell : public QObject {
    Q_OBJECT
    QTemporaryDir _data;
    ScriptedService _service;
    std::unique_ptr<PipeBackend> _backend;
    std::unique_ptr<VpnController> _vpn;

private slots:
    void initTestCase() {
        AppPaths::initAt(_data.path());
        applyKavroTheme(*qApp);
        _service.setHandler(ScriptedService::helloThen(
            [](const Json& r) -> std::optional<QByteArray> { return ScriptedService::ok(r); }));
        _backend = std::make_unique<PipeBackend>(_service.target());
        _vpn = std::make_unique<VpnController>(_backend.get());
        VpnController::setInstance(_vpn.get());
        test::run(_vpn->init());
    }

    void cleanupTestCase() { VpnController::setInstance(nullptr); }

    void init() {
        AppSettings::instance()->resetToDefaults();
        AppNav::instance()->go(NavSection::home);
    }

    void widthRuleChoosesTheLayout_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("phone");
        QTest::newRow("719") << 719 << true;
        QTest::newRow("720") << 720 << false;
        QTest::newRow("1280") << 1280 << false;
        QTest::newRow("360") << 360 << true;
    }
    void widthRuleChoosesTheLayout() {
        QFETCH(int, width);
        QFETCH(bool, phone);
        AppShell shell;
        shell.show();
        shell.resize(width, 700);
        QCOMPARE(shell.phoneLayout(), phone);
        QCOMPARE(shell.phoneBar() != nullptr, phone);
        QCOMPARE(shell.sidebar() != nullptr, !phone);
        if (!phone)
            QCOMPARE(shell.sidebar()->width(), theme::kSidebarWidth);
        QVERIFY(shell.screen());
    }

    void flippingTheLayoutKeepsTheScreen() {
        AppShell shell;
        shell.show();
        shell.resize(1280, 800);
        QPointer<QWidget> screen = shell.screen();
        shell.resize(600, 800);
        QVERIFY(shell.phoneLayout());
        QCOMPARE(shell.screen(), screen.data());
        shell.resize(1000, 800);
        QCOMPARE(shell.screen(), screen.data());
    }

    void goToTheCurrentSectionDoesNothing() {
        AppShell shell;
        shell.show();
        shell.resize(1280, 800);
        QPointer<QWidget> screen = shell.screen();
        QSignalSpy changed(AppNav::instance(), &AppNav::changed);
        AppNav::instance()->go(NavSection::home);
        QCOMPARE(changed.size(), 0);
        QCOMPARE(shell.screen(), screen.data());
    }

    // A section that is left takes everything it made with it: after a first round through
    // every section, more rounds leave exactly as many objects alive.
    void sectionsLeaveNothingBehind() {
        LiveObjects live;
        if (!live.installed())
            QSKIP("this Qt has no object hooks to count with");
        AppShell shell;
        shell.show();
        shell.resize(1280, 800);
        auto round = [] {
            for (NavSection section : kAllSections) {
                AppNav::instance()->go(section);
                QTest::qWait(150); // each screen loads, animates and settles
            }
            AppNav::instance()->go(NavSection::home);
            settle();
        };
        round();
        const int afterFirst = LiveObjects::count();
        round();
        round();
        QCOMPARE(LiveObjects::count(), afterFirst);
    }

    void switchingSectionsRecreatesScreens() {
        AppShell shell;
        shell.show();
        shell.resize(1280, 800);
        QPointer<QWidget> home = shell.screen();
        // A click on the sidebar entry goes there.
        SidebarEntry* configs = nullptr;
        for (auto* entry : shell.findChildren<SidebarEntry*>())
            if (entry->section() == NavSection::configs)
                configs = entry;
        QVERIFY(configs);
        QTest::mouseClick(configs, Qt::LeftButton);
        QCOMPARE(AppNav::instance()->current(), NavSection::configs);
        QVERIFY(!home); // the old screen is gone
        QPointer<QWidget> first = shell.screen();
        AppNav::instance()->go(NavSection::home);
        AppNav::instance()->go(NavSection::configs);
        QVERIFY(!first);
        QVERIFY(shell.screen());
        auto* page = qobject_cast<ConfigsPage*>(shell.screen());
        QVERIFY(page);
        QCOMPARE(page->frame()->phoneLayout(), false);
    }

    void phoneBarNavigates() {
        AppShell shell;
        shell.show();
        shell.resize(400, 800);
        PhoneBar* bar = shell.phoneBar();
        QVERIFY(bar);
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->entryRect(NavSection::account).center());
        QCOMPARE(AppNav::instance()->current(), NavSection::account);
        QCOMPARE(PhoneBar::caption(NavSection::configs), QStringLiteral("Конфиги"));
        QCOMPARE(AppShell::label(NavSection::configs), QStringLiteral("Конфигурации"));
    }

    void sidebarStatusFollowsThePhase_data() {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<QString>("ru");
        QTest::addColumn<QString>("en");
        QTest::newRow("off") << "off"
                             << "Отключено"
                             << "Disconnected";
        QTest::newRow("connecting") << "connecting"
                                    << "Отключено"
                                    << "Disconnected";
        QTest::newRow("on") << "on"
                            << "Защищено"
                            << "Protected";
        QTest::newRow("disconnecting") << "disconnecting"
                                       << "Отключено"
                                       << "Disconnected";
        QTest::newRow("error") << "error"
                               << "Отключено"
                               << "Disconnected";
    }
    void sidebarStatusFollowsThePhase() {
        QFETCH(QString, phase);
        QFETCH(QString, ru);
        QFETCH(QString, en);
        AppShell shell;
        shell.show();
        shell.resize(1280, 800);
        QVERIFY(_service.sendStateUntil(phase.toLatin1().constData(), nullptr,
                                        [&] { return phaseName(_vpn->state().phase) == phase; }));
        ProtectionStatus* status = shell.sidebar()->status();
        QCOMPARE(status->caption(), ru);
        AppSettings::instance()->setLocale("en");
        QCOMPARE(status->caption(), en);
        // The dot is green exactly while protected.
        const QImage image = status->grab().toImage();
        const QColor dot = image.pixelColor(18 * image.devicePixelRatio(), image.height() / 2);
        QCOMPARE(dot.green() > 150 && dot.red() < 120, phase == "on");
    }

    void languageSwitchKeepsTheScreen() {
        AppShell shell;
        shell.show();
        shell.resize(1280, 800);
        AppNav::instance()->go(NavSection::settings);
        QPointer<QWidget> screen = shell.screen();
        QWidget* page = shell.screen();
        QVERIFY(page);
        AppSettings::instance()->setLocale("en");
        QCOMPARE(shell.screen(), screen.data());
        auto* header = page->findChild<KPageHeader*>();
        QVERIFY(header);
        QCOMPARE(header->title(), QStringLiteral("Settings"));
    }

    // One rule for every section, from the window's width: beside the desktop sidebar no
    // section takes its phone frame.
    void everySectionFollowsTheWindowWidth_data() {
        QTest::addColumn<int>("width");
        QTest::newRow("900") << 900;
        QTest::newRow("720") << 720;
        QTest::newRow("719") << 719;
        QTest::newRow("600") << 600;
    }
    void everySectionFollowsTheWindowWidth() {
        QFETCH(int, width);
        AppShell shell;
        shell.show();
        shell.resize(width, 800);
        for (NavSection section : kAllSections) {
            AppNav::instance()->go(section);
            QTest::qWait(20);
            if (auto* frame = shell.screen()->findChild<AdaptivePage*>())
                QCOMPARE(frame->phoneLayout(), width < 720);
        }
    }

    // The default window gives Configs its two columns (the section beside the sidebar is
    // 1059 wide); the minimum window does not.
    void defaultWindowShowsTwoColumns() {
        AppShell shell;
        shell.resize(1280, 800);
        shell.show();
        AppNav::instance()->go(NavSection::configs);
        ConfigsPage* page = nullptr;
        QTRY_VERIFY((page = qobject_cast<ConfigsPage*>(shell.screen())) ||
                    (page = shell.screen()->findChild<ConfigsPage*>()));
        QTRY_VERIFY(page->sideBeside());
        shell.resize(1100, 800);
        QTRY_VERIFY(!page->sideBeside());
    }

    // What reaches the screen after going from section to section is what the section paints
    // when opened fresh: no pixels of the previous section stay behind.
    void sectionsRepaintCleanly_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("locale");
        for (const char* locale : {"en", "ru"})
            for (int width : {1280, 900, 720, 600, 380})
                QTest::newRow(qPrintable(QString("%1 %2").arg(width).arg(locale)))
                    << width << QString(locale);
    }
    void sectionsRepaintCleanly() {
        QFETCH(int, width);
        QFETCH(QString, locale);
        AppSettings::instance()->setLocale(locale);
        // What the screen shows once the section has settled (loaded its data, finished its
        // transitions): two grabs in a row the same, or the last one after 3 s.
        const auto onScreen = [](QWidget& window) {
            const auto grab = [&window] {
                return window.windowHandle()->screen()->grabWindow(window.winId()).toImage();
            };
            QTest::qWait(60);
            QImage shown = grab();
            QElapsedTimer waited;
            waited.start();
            while (waited.elapsed() < 3000) {
                QTest::qWait(60);
                QImage again = grab();
                if (again == shown)
                    break;
                shown = again;
            }
            return shown;
        };
        const auto meanDifference = [](const QImage& a, const QImage& b) {
            if (a.size() != b.size())
                return 255.0;
            double sum = 0;
            for (int y = 0; y < a.height(); ++y)
                for (int x = 0; x < a.width(); ++x) {
                    const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
                    sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
                           std::abs(qBlue(p) - qBlue(q));
                }
            return sum / (3.0 * a.width() * a.height());
        };
        // Every section after every other one at least once across the walk.
        const NavSection order[] = {NavSection::home,     NavSection::configs,  NavSection::account,
                                    NavSection::settings, NavSection::account,  NavSection::home,
                                    NavSection::settings, NavSection::configs,  NavSection::tunnel,
                                    NavSection::home,     NavSection::tunnel,   NavSection::account,
                                    NavSection::tunnel,   NavSection::settings, NavSection::tunnel,
                                    NavSection::configs,  NavSection::home,     NavSection::account,
                                    NavSection::configs,  NavSection::settings, NavSection::home};
        KavroVpnApp visited;
        visited.resize(width, 800);
        visited.show();
        QVERIFY(QTest::qWaitForWindowExposed(&visited));
        for (NavSection section : order) {
            AppNav::instance()->go(section);
            const QImage after = onScreen(visited);
            KavroVpnApp fresh; // the same section, opened first
            fresh.resize(width, 800);
            fresh.show();
            QVERIFY(QTest::qWaitForWindowExposed(&fresh));
            const QImage clean = onScreen(fresh);
            const double diff = meanDifference(after, clean);
            if (diff >= 0.5) {
                after.save(QString("%1/stale-%2-%3-%4.png")
                               .arg(rendersDir())
                               .arg(width)
                               .arg(locale)
                               .arg(int(section)));
                clean.save(QString("%1/fresh-%2-%3-%4.png")
                               .arg(rendersDir())
                               .arg(width)
                               .arg(locale)
                               .arg(int(section)));
            }
            QVERIFY2(
                diff < 0.5,
                qPrintable(QString("section %1: mean difference %2").arg(int(section)).arg(diff)));
        }
    }

    // Not asserted: pictures of the frame for people to look at.
    void saveRenders() {
        for (const QString locale : {"ru", "en"}) {
            AppSettings::instance()->setLocale(locale);
            for (const QSize size : {QSize(1280, 800), QSize(400, 780)}) {
                KavroVpnApp app;
                app.resize(size);
                app.grab().save(
                    QString("%1/shell-%2-%3.png")
                        .arg(rendersDir(), size.width() < 720 ? "phone" : "desktop", locale));
            }
        }
    }
};

QTEST_MAIN(TestShell)
#include "tst_shell.moc"
