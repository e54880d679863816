#include "app/app_shell.h"
#include "core/nav.h"
#include "desktop/app_tray.h"
#include "desktop/autostart.h"
#include "desktop/links.h"
#include "screens/settings/settings_page.h"
#include "screens/settings/support_card.h"
#include "support/recording_tray.h"
#include "support/scripted_service.h"
#include "tst_home_rig.h"
#include "tunnel/pipe_backend.h"
#include "tunnel/vpn_controller.h"
#include "ui/controls.h"

#include <QAccessible>
#include <QBoxLayout>
#include <QFile>
#include <QLabel>
#include <QtTest>
#include <qcoro/qcorosignal.h>

using namespace kavro;
using namespace std::chrono_literals;

namespace {

// A window of the given width holding the page, as the shell would.
struct Screen {
    QWidget window;
    SettingsPage* page;
    Screen(int width, SettingsPage::StartupSetter setter = {}) {
        window.resize(width, 900);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        page = new SettingsPage(&window, std::move(setter));
        layout->addWidget(page);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }
    template <typename T = QWidget>
    T* find(const QString& name) const {
        return page->view()->findChild<T*>(name);
    }
    QString error() const {
        auto* label = find<QLabel>("settings-startup-error");
        return label && label->isVisible() ? label->text() : QString();
    }
    QStringList texts() const {
        QStringList all;
        for (QLabel* l : page->findChildren<QLabel*>())
            if (l->isVisible())
                all << l->text();
        return all;
    }
};

// Lets a launch-at-sign-in change hang until the test releases it, then does the real one.
class HeldStartup : public QObject {
    Q_OBJECT
public:
    int calls = 0;
    SettingsPage::StartupSetter setter() {
        return [this](bool enabled) -> QCoro::Task<> {
            ++calls;
            co_await qCoro(this, &HeldStartup::released, std::chrono::seconds(10));
            co_await _setStartup(enabled);
        };
    }
signals:
    void released();
};

} // namespace

class TestSettingsPage : public QObject {
    Q_OBJECT
    QTemporaryDir _home;
    QTemporaryDir _config;

    QString autostartFile() const { return _config.path() + "/autostart/KavroVPN.desktop"; }

private slots:
    void initTestCase() {
        AppPaths::initAt(_home.path());
        test::applyTheme();
        qputenv("XDG_CONFIG_HOME", _config.path().toUtf8());
    }
    void init() {
        AppSettings::instance()->resetToDefaults();
        QDir(_config.path() + "/autostart").removeRecursively();
        QFile::remove(_config.path() + "/autostart");
    }
    void cleanup() { setUrlOpener({}); }

    // "EN" switches this screen, the shell around it and the tray menu at once.
    void languageSwitchesTheWholeApp() {
        test::HomeRig rig;
        QVERIFY(rig.start());
        test::RecordingTray platform;
        AppTray tray(&platform);
        test::run(tray._start());
        QCOMPARE(platform.entry("exit")->caption, QStringLiteral("Выход"));

        AppNav::instance()->go(NavSection::settings);
        QWidget window;
        window.resize(1280, 800);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* shell = new AppShell(&window);
        layout->addWidget(shell);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* page = window.findChild<SettingsPage*>();
        QVERIFY(page);
        QCOMPARE(page->language()->selectedIndex(), 0);
        QVERIFY(page->findChild<KPageHeader*>()->title() == QStringLiteral("Настройки"));

        KSegmented* language = page->language();
        QTest::mouseClick(language, Qt::LeftButton, {},
                          language->segmentRect(1).center().toPoint());

        QCOMPARE(AppSettings::instance()->locale(), QStringLiteral("en"));
        QCOMPARE(page->language()->selectedIndex(), 1);
        QCOMPARE(page->findChild<KPageHeader*>()->title(), QStringLiteral("Settings"));
        QStringList texts;
        for (QLabel* l : page->findChildren<QLabel*>())
            if (l->isVisible())
                texts << l->text();
        QVERIFY(texts.contains("Language"));
        QVERIFY(texts.contains("The app opens in the tray"));
        QVERIFY(texts.contains("Your keys are stored only on this computer."));
        QVERIFY(texts.contains("KavroVPN, version 1.0.0"));
        QVERIFY(texts.contains("Service log"));
        QCOMPARE(page->view()->findChild<KButton*>("settings-donate")->text(),
                 QStringLiteral("Donate"));
        QCOMPARE(
            page->view()->findChild<ThanksText*>()->accessibleName(),
            QStringLiteral("Andrey K. — the first Kavro sponsor. Thank you for your support!"));
        QStringList sidebar;
        for (SidebarEntry* e : shell->findChildren<SidebarEntry*>())
            sidebar << e->accessibleName();
        QVERIFY(sidebar.contains("Account"));
        QVERIFY(sidebar.contains("Settings"));
        QCOMPARE(platform.entry("exit")->caption, QStringLiteral("Exit"));
        QCOMPARE(platform.entry("open")->caption, QStringLiteral("Open KavroVPN"));
        test::saveRender(&window, "settings-in-shell-en");
        // And back: choosing the selected segment again changes nothing.
        QTest::mouseClick(page->language(), Qt::LeftButton, {},
                          page->language()->segmentRect(0).center().toPoint());
        QCOMPARE(platform.entry("exit")->caption, QStringLiteral("Выход"));
    }

    // The toggle follows the setting after a change the system accepted, and falls back with
    // the red line after one it refused; the line stays until the next attempt.
    void launchAtSignIn() {
        Screen screen(1100);
        QVERIFY(!screen.page->startupToggle()->value());
        QTest::mouseClick(screen.page->startupToggle(), Qt::LeftButton);
        QVERIFY(AppSettings::instance()->launchAtStartup());
        QVERIFY(screen.page->startupToggle()->value());
        QVERIFY(QFile::exists(autostartFile()));
        QCOMPARE(screen.error(), QString());

        QTest::mouseClick(screen.page->startupToggle(), Qt::LeftButton);
        QVERIFY(!AppSettings::instance()->launchAtStartup());
        QVERIFY(!QFile::exists(autostartFile()));

        // A file where the autostart folder belongs: the system refuses the change.
        QDir(_config.path() + "/autostart").removeRecursively();
        test::writeAll(_config.path() + "/autostart", "not a folder");
        QTest::mouseClick(screen.page->startupToggle(), Qt::LeftButton);
        QVERIFY(!AppSettings::instance()->launchAtStartup());
        QVERIFY(!screen.page->startupToggle()->value());
        QCOMPARE(screen.error(),
                 QStringLiteral("Не удалось изменить автозапуск. Повторите попытку"));
        QCOMPARE(
            screen.find<QLabel>("settings-startup-error")->palette().color(QPalette::WindowText),
            QColor(0xFF, 0x80, 0x98));
        AppSettings::instance()->setLocale("en"); // any other change keeps the line
        QCOMPARE(screen.error(), QStringLiteral("Could not change startup. Please try again"));

        QFile::remove(_config.path() + "/autostart");
        QTest::mouseClick(screen.page->startupToggle(), Qt::LeftButton);
        QCOMPARE(screen.error(), QString());
        QVERIFY(screen.page->startupToggle()->value());
    }

    void busyToggleTakesNoSecondChange() {
        HeldStartup held;
        Screen screen(1100, held.setter());
        QTest::mouseClick(screen.page->startupToggle(), Qt::LeftButton);
        QCOMPARE(held.calls, 1);
        QVERIFY(screen.page->busy());
        QVERIFY(screen.page->startupToggle()->isBusy());
        QTest::mouseClick(screen.page->startupToggle(), Qt::LeftButton);
        QCOMPARE(held.calls, 1);
        QVERIFY(!AppSettings::instance()->launchAtStartup());
        emit held.released();
        QTRY_VERIFY(!screen.page->busy());
        QVERIFY(AppSettings::instance()->launchAtStartup());
        QVERIFY(screen.page->startupToggle()->value());
        QVERIFY(QFile::exists(autostartFile()));
    }

    // A change still running when the screen goes away completes into the settings.
    void changeOutlivesTheScreen() {
        HeldStartup held;
        auto screen = std::make_unique<Screen>(1100, held.setter());
        QTest::mouseClick(screen->page->startupToggle(), Qt::LeftButton);
        screen.reset();
        emit held.released();
        QTRY_VERIFY(AppSettings::instance()->launchAtStartup());
        QVERIFY(QFile::exists(autostartFile()));
    }

    void linksAndPlatformTexts() {
        test::HomeRig rig;
        QVERIFY(rig.start());
        QList<QUrl> opened;
        setUrlOpener([&](const QUrl& u) {
            opened << u;
            return true;
        });
        Screen screen(1100);
        QTest::mouseClick(screen.find<KButton>("settings-website"), Qt::LeftButton);
        QTest::mouseClick(screen.find<KButton>("settings-privacy"), Qt::LeftButton);
        QTest::mouseClick(screen.find<KButton>("settings-donate"), Qt::LeftButton);
        const QString site = rig.api.url();
        QCOMPARE(opened, QList<QUrl>({QUrl(site), QUrl(site + "/privacy"),
                                      QUrl(QStringLiteral(KAVRO_SUPPORT_SITE) + "/ru/support/")}));
        // Linux tells the truth about where the app starts and where the service logs.
        for (const char* locale : {"ru", "en"}) {
            AppSettings::instance()->setLocale(locale);
            const QStringList texts = screen.texts();
            QVERIFY(!SettingsPage::startupLabel().contains("Windows"));
            QVERIFY(texts.contains(SettingsPage::startupLabel()));
            QVERIFY(!SettingsPage::serviceLogLocation().contains("ProgramData"));
            QVERIFY(SettingsPage::serviceLogLocation().contains("kavrovpn-service"));
            QCOMPARE(screen.find<QLabel>("settings-log-location")->text(),
                     SettingsPage::serviceLogLocation());
        }
        QCOMPARE(SettingsPage::startupLabel(),
                 QStringLiteral("Start when you sign in to the desktop"));
    }

    // Tab visits every control in reading order; each is announced with its role, its name in
    // the current language and its state; Space operates them.
    void keyboardAndScreenReaders() {
        AppSettings::instance()->setLocale("en");
        Screen screen(1100);
        // A radio group takes one stop: its selected segment.
        screen.find<QWidget>("settings-language-1")->setFocus(Qt::TabFocusReason);
        struct Seen {
            QString name;
            QAccessible::Role role;
            bool checked;
        };
        QList<Seen> seen;
        for (int i = 0; i < 5; ++i) {
            QWidget* f = QApplication::focusWidget();
            QVERIFY(f);
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(f);
            QVERIFY(a);
            QVERIFY(a->state().focusable);
            seen << Seen{a->text(QAccessible::Name), a->role(), bool(a->state().checked)};
            QTest::keyClick(f, Qt::Key_Tab);
        }
        QStringList names;
        for (const Seen& s : seen)
            names << s.name;
        QCOMPARE(names, QStringList({"English", "Start when you sign in to the desktop", "Donate",
                                     "KavroVPN website", "Privacy policy"}));
        QCOMPARE(seen[0].role, QAccessible::RadioButton);
        QVERIFY(seen[0].checked);
        QCOMPARE(seen[1].role, QAccessible::CheckBox);
        QVERIFY(!seen[1].checked);
        QCOMPARE(seen[2].role, QAccessible::Button);
        QCOMPARE(screen.page->language()->accessibleName(), QStringLiteral("Language"));

        // The left arrow moves to RU and chooses it; the rebuilt screen keeps the focus there.
        QWidget* en = screen.find<QWidget>("settings-language-1");
        en->setFocus(Qt::TabFocusReason);
        QTest::keyClick(en, Qt::Key_Left);
        QCOMPARE(AppSettings::instance()->locale(), QStringLiteral("ru"));
        QTRY_COMPARE(QApplication::focusWidget()->objectName(),
                     QStringLiteral("settings-language-0"));
        // Space on the toggle turns launch at sign-in on.
        QWidget* toggle = screen.page->startupToggle();
        toggle->setFocus(Qt::TabFocusReason);
        QTest::keyClick(toggle, Qt::Key_Space);
        QVERIFY(AppSettings::instance()->launchAtStartup());
        QAccessibleInterface* a =
            QAccessible::queryAccessibleInterface(screen.page->startupToggle());
        QVERIFY(a->state().checked);
        QCOMPARE(a->text(QAccessible::Name),
                 QStringLiteral("Запускать при входе в сеанс рабочего стола"));
    }

    // The kill switch row is there only when the service announces the feature; the toggle
    // shows and changes the service's own setting, and is announced like every control.
    void killSwitchFromTheService() {
        AppSettings::instance()->setLocale("en");
        {
            Screen screen(1100); // no service at all
            QVERIFY(!screen.page->killSwitchToggle());
        }
        test::ScriptedService svc;
        bool announce = true;
        bool enabled = false;
        svc.setHandler([&](const Json& r) -> std::optional<QByteArray> {
            const std::string cmd = r.value("cmd", "");
            if (cmd == "subscribe")
                return test::ScriptedService::ok(r);
            if (cmd == "hello") {
                Json result = {{"state", {{"state", "off"}}}};
                if (announce)
                    result["features"] = {"killswitch"};
                return test::ScriptedService::ok(r, result);
            }
            if (cmd == "set_killswitch")
                enabled = r["args"].value("enabled", false);
            if (cmd == "get_killswitch" || cmd == "set_killswitch")
                return test::ScriptedService::ok(r, {{"enabled", enabled}, {"armed", false}});
            return std::nullopt;
        });
        PipeBackend backend(svc.target());
        VpnController vpn(&backend);
        VpnController::setInstance(&vpn);
        const auto unset = qScopeGuard([] { VpnController::setInstance(nullptr); });
        test::run(backend.start());
        {
            Screen screen(1100);
            QTRY_VERIFY(screen.page->killSwitchToggle());
            KToggle* toggle = screen.page->killSwitchToggle();
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(toggle);
            QCOMPARE(a->role(), QAccessible::CheckBox);
            QCOMPARE(a->text(QAccessible::Name), QStringLiteral("Block internet outside the VPN"));
            QVERIFY(!a->state().checked);
            QVERIFY(screen.texts().contains(
                "Nothing leaves this computer outside the VPN, even while it reconnects"));
            toggle->setFocus(Qt::TabFocusReason);
            QTest::keyClick(toggle, Qt::Key_Space);
            QTRY_VERIFY(enabled);
            QTRY_VERIFY(QAccessible::queryAccessibleInterface(screen.page->killSwitchToggle())
                            ->state()
                            .checked);
        }
        // Pictures for people to look at: the row at three widths in both languages.
        for (const char* locale : {"en", "ru"}) {
            AppSettings::instance()->setLocale(locale);
            for (int width : {1280, 900, 380}) {
                Screen screen(width);
                QTRY_VERIFY(screen.page->killSwitchToggle());
                test::saveRender(&screen.window, QStringLiteral("settings-killswitch-%1-%2")
                                                     .arg(width)
                                                     .arg(QLatin1String(locale)));
            }
        }
        // A service that does not announce it: no row, even though it would answer.
        announce = false;
        svc.dropClients();
        QTRY_VERIFY(backend.connected());
        QTRY_VERIFY(!backend.features().contains("killswitch"));
        Screen screen(1100);
        QTest::qWait(200);
        QVERIFY(!screen.page->killSwitchToggle());
    }

    void renders_data() {
        QTest::addColumn<bool>("phone");
        QTest::addColumn<bool>("en");
        for (bool phone : {false, true})
            for (bool en : {false, true})
                QTest::addRow("%s-%s", phone ? "phone" : "desktop", en ? "en" : "ru")
                    << phone << en;
    }
    void renders() {
        QFETCH(bool, phone);
        QFETCH(bool, en);
        AppSettings::instance()->setLocale(en ? "en" : "ru");
        Screen screen(phone ? 400 : 1100);
        screen.window.resize(phone ? 400 : 1100, phone ? 1400 : 1000);
        test::saveRender(
            &screen.window,
            QStringLiteral("settings-%1-%2").arg(phone ? "phone" : "desktop", en ? "en" : "ru"));
        QCOMPARE(screen.page->language()->selectedIndex(), en ? 1 : 0);
    }
};

QTEST_MAIN(TestSettingsPage)
#include "tst_settings_page.moc"
