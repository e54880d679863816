#include "core/app_paths.h"
#include "core/app_settings.h"
#include "screens/tunnel/apps_list.h"
#include "screens/tunnel/side_panels.h"
#include "screens/tunnel/tunnel_controls.h"
#include "screens/tunnel/tunnel_page.h"
#include "support/scripted_service.h"
#include "tst_home_rig.h"
#include "tst_tunnel_rig.h"
#include "ui/controls.h"
#include "ui/glass_panel.h"
#include "ui/k_text_field.h"

#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QtTest>

using namespace kavro;
using namespace kavro::test;

namespace {

// A part of the page by its object name; a missing one stops the test at once.
template <typename T>
T* part(const QWidget& page, const char* name) {
    T* found = page.findChild<T*>(QLatin1String(name));
    if (!found)
        qFatal("no %s named %s", T::staticMetaObject.className(), name);
    return found;
}

QList<ModeCard*> modeCards(const QWidget& page) {
    return {part<ModeCard>(page, "mode-all"), part<ModeCard>(page, "mode-except"),
            part<ModeCard>(page, "mode-only")};
}
QList<RuleChip*> ruleChips(const QWidget& page) {
    return part<SitesPanel>(page, "rules-panel")->chips();
}
KLoading* loading(const QWidget& page) {
    return part<KLoading>(page, "tunnel-loading");
}
KNotice* loadNotice(const QWidget& page) {
    return part<KNotice>(page, "tunnel-load-notice");
}
KNotice* pageNotice(const QWidget& page) {
    return part<KNotice>(page, "tunnel-page-notice");
}
KNotice* statusNotice(const QWidget& page) {
    return part<KNotice>(page, "tunnel-status-notice");
}
QLabel* allText(const QWidget& page) {
    return part<QLabel>(page, "all-text");
}
GlassPanel* appsPanel(const QWidget& page) {
    return part<GlassPanel>(page, "apps-panel");
}
QWidget* sideColumn(const QWidget& page) {
    return part<QWidget>(page, "side-column");
}
KTextField* ruleInput(const QWidget& page) {
    return part<KTextField>(page, "rule-input");
}
KButton* addRuleButton(const QWidget& page) {
    return part<KButton>(page, "add-rule");
}
QLabel* ruleErrorLabel(const QWidget& page) {
    return part<QLabel>(page, "rule-error");
}
GlassPanel* presetsPanel(const QWidget& page) {
    return part<GlassPanel>(page, "presets-panel");
}
KToggle* lanToggle(const QWidget& page) {
    return part<KToggle>(page, "lan-toggle");
}
KButton* addExeButton(const QWidget& page) {
    return part<KButton>(page, "add-program");
}
QLabel* appsHint(const QWidget& page) {
    return part<QLabel>(page, "apps-hint");
}
KSearchField* appSearch(const QWidget& page) {
    return part<KSearchField>(page, "app-search");
}
AppListView* appList(const QWidget& page) {
    return part<AppListView>(page, "app-list");
}
QLabel* appsEmpty(const QWidget& page) {
    return part<QLabel>(page, "apps-empty");
}
QLabel* onlyModeText(const QWidget& page) {
    return part<QLabel>(page, "only-mode-text");
}
GlassPanel* checkPanel(const QWidget& page) {
    return part<GlassPanel>(page, "check-panel");
}
KTextField* checkInput(const QWidget& page) {
    return part<KTextField>(page, "check-input");
}
KButton* checkButton(const QWidget& page) {
    return part<KButton>(page, "check-button");
}
CheckResult* checkResult(const QWidget& page) {
    return part<CheckResult>(page, "check-result");
}
AppListModel* appModel(const QWidget& page) {
    return qobject_cast<AppListModel*>(appList(page)->model());
}

QStringList routingOf(const QList<RuleChip*>& chips) {
    QStringList out;
    for (RuleChip* chip : chips)
        out << chip->rule();
    return out;
}

QStringList rowNames(AppListModel* model) {
    QStringList out;
    for (int row = 0; row < model->rowCount(); ++row)
        out << model->app(row).name;
    return out;
}

int rowOf(AppListModel* model, const QString& name) {
    for (int row = 0; row < model->rowCount(); ++row)
        if (model->app(row).name == name)
            return row;
    return -1;
}

// Taps one segment of a row's switch: VPN (false) or Direct (true).
void tapRoute(DeskTunnelPage& page, const QString& name, bool direct) {
    AppListView* list = appList(page);
    const int row = rowOf(appModel(page), name);
    QVERIFY2(row >= 0, qPrintable(name));
    list->scrollTo(appModel(page)->index(row));
    const QRect rect = list->visualRect(appModel(page)->index(row));
    const auto [vpn, directRect] = AppRowDelegate::switchRects(rect);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      (direct ? directRect : vpn).center().toPoint());
}

void typeInto(KTextField* input, const QString& text) {
    input->lineEdit()->clear();
    QTest::keyClicks(input->lineEdit(), text);
}

void settle(DeskTunnelPage& page) {
    QTRY_VERIFY(page.settings().has_value() && page.pendingSaves() == 0 && !page.checking());
}

} // namespace

class TestTunnelPage : public QObject {
    Q_OBJECT
    QTemporaryDir _home;
    QTemporaryDir _apps;

    QString appPath(const QString& rel) const { return _apps.filePath(rel); }

private slots:
    void initTestCase() {
        AppPaths::initAt(_home.path());
        applyTheme();
        // Programs installed on this test's own computer: desktop entries, their programs on
        // PATH or by absolute path, icons in the hicolor theme.
        makeProgram(appPath("bin/firefox"));
        makeProgram(appPath("Games/steam"));
        makeProgram(appPath("bin/telegram-desktop"));
        makeProgram(appPath("other/MyTool"));
        const QByteArray sys = _apps.filePath("sys").toUtf8();
        writeText(sys + "/applications/firefox.desktop",
                  "[Desktop Entry]\nType=Application\nName=Firefox\nExec=firefox %u\n"
                  "Icon=firefox\n");
        writeText(sys + "/applications/steam.desktop",
                  "[Desktop Entry]\nType=Application\nName=Steam\nExec=" +
                      appPath("Games/steam").toUtf8() + "\n");
        writeText(sys + "/applications/telegram.desktop",
                  "[Desktop Entry]\nType=Application\nName=Telegram\nExec=telegram-desktop\n");
        makeIcon(sys + "/icons/hicolor/48x48/apps/firefox.png", 48, Qt::darkYellow);
        makeIcon(sys + "/icons/hicolor/48x48/apps/mytool.png", 48, Qt::darkCyan);
        qputenv("XDG_DATA_HOME", _apps.filePath("user").toUtf8());
        qputenv("XDG_DATA_DIRS", sys);
        qputenv("PATH", appPath("bin").toUtf8() + ":" + qgetenv("PATH"));
    }

    void init() {
        AppSettings::instance()->resetToDefaults();
        AppSettings::instance()->setLocale("en");
        DeskTunnelPage::setProgramPicker({});
    }

    void serviceStoppedShowsOnlyTheNotice() {
        TunnelRig rig;
        QVERIFY(rig.start(false));
        DeskTunnelPage page;
        page.resize(1200, 900);
        page.show();
        QTRY_VERIFY(loadNotice(page)->isVisible());
        QCOMPARE(loadNotice(page)->message(), "The KavroVPN service is not running.");
        QVERIFY(!modeCards(page).front()->isVisible());
        QVERIFY(!loading(page)->isVisible());
        AppSettings::instance()->setLocale("ru");
        QCOMPARE(loadNotice(page)->message(), "Служба KavroVPN не запущена.");
        saveRender(&page, "tunnel-stopped-ru");
    }

    // Every tap on a card is sent, the selected one included; each mode shows its own parts.
    void modeCardsSaveAtOnce() {
        TunnelRig rig;
        QVERIFY(rig.start());
        DeskTunnelPage page;
        page.resize(1280, 900);
        page.show();
        settle(page);
        QList<ModeCard*> cards = modeCards(page);
        QCOMPARE(cards.size(), 3);
        QCOMPARE(page.settings()->mode, RoutingMode::except);
        QVERIFY(cards[1]->isChecked() && !cards[0]->isChecked());
        QCOMPARE(cards[0]->accessibleName(), "All traffic");
        QCOMPARE(cards[1]->accessibleDescription(),
                 "Banks and local sites connect directly. Recommended");
        QVERIFY(appsPanel(page)->isVisible() && sideColumn(page)->isVisible());
        QVERIFY(presetsPanel(page)->isVisible());
        QVERIFY(checkPanel(page)->isVisible());
        QVERIFY(sideColumn(page)->isAncestorOf(checkPanel(page)));

        QSignalSpy routingEvents(&rig.backend, &TunnelBackend::routingStatus);
        QTest::mouseClick(cards[0], Qt::LeftButton);
        QVERIFY(cards[0]->isChecked()); // shown at once, before the service answers
        settle(page);
        QCOMPARE(rig.routing().mode, RoutingMode::all);
        QVERIFY(allText(page)->isVisible());
        QVERIFY(!appsPanel(page)->isVisible());
        QVERIFY(checkPanel(page)->isVisible());
        QCOMPARE(checkPanel(page)->width(), 420);
        QTRY_COMPARE(routingEvents.size(), 1);

        QTest::mouseClick(cards[0], Qt::LeftButton); // already selected: sent again
        QVERIFY(cards[0]->isChecked());
        QTRY_COMPARE(routingEvents.size(), 2);
        settle(page);

        // Keyboard: a card is reached by Tab and pressed with Space.
        cards[2]->setFocus(Qt::TabFocusReason);
        QTest::keyClick(cards[2], Qt::Key_Space);
        settle(page);
        QCOMPARE(rig.routing().mode, RoutingMode::only);
        QVERIFY(onlyModeText(page)->isVisible());
        QVERIFY(!appSearch(page)->isVisible());
        QVERIFY(!presetsPanel(page)->isVisible());
    }

    void rendersOfEveryMode_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("form");
        // The section's width in the default 1280-wide window, beside the sidebar.
        QTest::newRow("desktop") << 1059 << "desktop";
        QTest::newRow("narrow") << 900 << "narrow";
        QTest::newRow("phone") << 400 << "phone";
    }
    void rendersOfEveryMode() {
        QFETCH(int, width);
        QFETCH(QString, form);
        TunnelRig rig;
        QVERIFY(rig.start());
        rig.setRouting(RoutingSettings{RoutingMode::except,
                                       {appPath("bin/firefox")},
                                       {"example.com", "*.bank.ru", "10.0.0.0/8"},
                                       {"lan"}});
        DeskTunnelPage page;
        page.resize(width, 1400);
        page.show();
        settle(page);
        QTRY_VERIFY(appList(page)->isVisible());
        QCOMPARE(page.wide(), form == "desktop");
        const bool phone = form == "phone";
        QCOMPARE(modeCards(page)[0]->y() < modeCards(page)[1]->y(), phone);
        QCOMPARE(sideColumn(page)->x() > appsPanel(page)->x(), page.wide());
        // Cards in a row are all as tall as the tallest.
        if (!phone)
            QCOMPARE(modeCards(page)[0]->height(), modeCards(page)[2]->height());
        for (RoutingMode mode : {RoutingMode::all, RoutingMode::except, RoutingMode::only}) {
            QTest::mouseClick(modeCards(page)[int(mode)], Qt::LeftButton);
            settle(page);
            for (const char* locale : {"en", "ru"}) {
                AppSettings::instance()->setLocale(locale);
                saveRender(&page, QStringLiteral("tunnel-%1-%2-%3")
                                      .arg(form, routingModeName(mode), QLatin1String(locale)));
            }
            AppSettings::instance()->setLocale("en");
        }
    }

    // A rejected rule stays for correction; duplicates are the service's business.
    void rulesAddRejectRemove() {
        TunnelRig rig;
        QVERIFY(rig.start());
        DeskTunnelPage page;
        page.resize(1280, 900);
        page.show();
        settle(page);
        QCOMPARE(ruleInput(page)->accessibleName(), "example.com or *.example.com");

        typeInto(ruleInput(page), "  example.com ");
        QTest::keyClick(ruleInput(page)->lineEdit(), Qt::Key_Return);
        settle(page);
        QCOMPARE(ruleInput(page)->text(), "");
        typeInto(ruleInput(page), "example.com");
        QTest::mouseClick(addRuleButton(page), Qt::LeftButton);
        settle(page);
        QCOMPARE(rig.routing().rules, QStringList({"example.com", "example.com"}));
        QCOMPARE(routingOf(ruleChips(page)), QStringList({"example.com", "example.com"}));

        typeInto(ruleInput(page), "not a site!");
        QTest::mouseClick(addRuleButton(page), Qt::LeftButton);
        settle(page);
        QCOMPARE(ruleInput(page)->text(), "not a site!");
        QVERIFY(ruleErrorLabel(page)->isVisible());
        QCOMPARE(ruleErrorLabel(page)->text(), "Not a site address or IP: not a site!");
        QCOMPARE(page.settings()->rules, QStringList({"example.com", "example.com"}));
        QCOMPARE(routingOf(ruleChips(page)), QStringList({"example.com", "example.com"}));
        QVERIFY(!pageNotice(page)->isVisible());
        QTest::keyClick(ruleInput(page)->lineEdit(), Qt::Key_Backspace);
        QVERIFY(!ruleErrorLabel(page)->isVisible());

        ChipCross* cross = ruleChips(page).front()->cross();
        QCOMPARE(cross->toolTip(), "Remove");
        QCOMPARE(cross->accessibleName(), "Remove example.com");
        QTest::mouseClick(cross, Qt::LeftButton);
        settle(page);
        QCOMPARE(rig.routing().rules, QStringList{"example.com"});
        QTRY_COMPARE(routingOf(ruleChips(page)), QStringList{"example.com"});
    }

    // Long rules wrap and elide inside their column with the cross in reach, and the page is
    // never wider than the window; an internationalised name is a rule and can be checked.
    void longAndInternationalRules_data() {
        QTest::addColumn<int>("width");
        QTest::newRow("1280") << 1280;
        QTest::newRow("900") << 900;
        QTest::newRow("380") << 380;
    }
    void longAndInternationalRules() {
        QFETCH(int, width);
        TunnelRig rig;
        QVERIFY(rig.start());
        const QString longRule = "*." + QString("sub.").repeated(18) + "example.com";
        rig.setRouting(RoutingSettings{RoutingMode::except, {}, {longRule}, {}});
        DeskTunnelPage page;
        page.resize(width, 900);
        page.show();
        settle(page);
        ruleInput(page)->lineEdit()->setText("*.пример.рф"); // keys cannot type Cyrillic
        QTest::keyClick(ruleInput(page)->lineEdit(), Qt::Key_Return);
        settle(page);
        QCOMPARE(rig.routing().rules, QStringList({longRule, "*.xn--e1afmkfd.xn--p1ai"}));
        QTRY_COMPARE(ruleChips(page).size(), 2);
        QCOMPARE(ruleChips(page)[1]->shownRule(), "*.пример.рф");
        QCOMPARE(ruleChips(page)[1]->cross()->accessibleName(), "Remove *.пример.рф");
        QTest::qWait(50);
        for (QWidget* w : page.findChildren<QWidget*>()) {
            if (!w->isVisibleTo(&page) || !(qobject_cast<QAbstractButton*>(w) ||
                                            qobject_cast<QLabel*>(w) || qobject_cast<RuleChip*>(w)))
                continue;
            const int right = w->mapTo(&page, QPoint(w->width(), 0)).x();
            QVERIFY2(right <= page.width(),
                     qPrintable(QString("%1 %2 ends at %3")
                                    .arg(w->metaObject()->className(), w->objectName())
                                    .arg(right)));
        }
        for (RuleChip* chip : ruleChips(page)) {
            QWidget* column = chip->parentWidget();
            QVERIFY(column->rect().contains(chip->geometry()));
        }
        saveRender(&page, QString("tunnel-long-rules-%1").arg(width));

        checkInput(page)->lineEdit()->setText("www.пример.рф");
        QTest::keyClick(checkInput(page)->lineEdit(), Qt::Key_Return);
        settle(page);
        QVERIFY(checkResult(page)->isVisible());
        QCOMPARE(checkResult(page)->host(), "www.пример.рф");
        QCOMPARE(checkResult(page)->line(), "Direct · rule “*.пример.рф”");
    }

    // Tab visits every control in reading order, the chips where they stand.
    void keyboardReachesEveryControlInOrder() {
        TunnelRig rig;
        QVERIFY(rig.start());
        rig.setRouting(RoutingSettings{RoutingMode::except, {}, {"a.com", "b.com"}, {}});
        DeskTunnelPage page;
        page.resize(1280, 900);
        page.show();
        settle(page);
        QTRY_VERIFY(appList(page)->isVisible());
        page.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&page));
        modeCards(page)[0]->setFocus(Qt::TabFocusReason);
        QList<QWidget*> visited{QApplication::focusWidget()};
        for (int i = 0; i < 14; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited << QApplication::focusWidget();
        }
        const QList<QWidget*> expected{modeCards(page)[0],
                                       modeCards(page)[1],
                                       modeCards(page)[2],
                                       addExeButton(page),
                                       appSearch(page)->lineEdit(),
                                       appList(page),
                                       ruleInput(page)->lineEdit(),
                                       addRuleButton(page),
                                       ruleChips(page)[0]->cross(),
                                       ruleChips(page)[1]->cross(),
                                       lanToggle(page),
                                       checkInput(page)->lineEdit(),
                                       checkButton(page)};
        QCOMPARE(visited.mid(0, expected.size()), expected);
        QTest::keyClick(lanToggle(page), Qt::Key_Space);
        settle(page);
        QCOMPARE(rig.routing().sets, QStringList{"lan"});
    }

    void lanPresetKeepsOtherSets() {
        TunnelRig rig;
        QVERIFY(rig.start());
        rig.setRouting(RoutingSettings{RoutingMode::except, {}, {}, {"corp", "lan", "media"}});
        DeskTunnelPage page;
        page.resize(1280, 900);
        page.show();
        settle(page);
        QVERIFY(lanToggle(page)->value());
        QCOMPARE(lanToggle(page)->accessibleName(), "Home network direct");
        QTest::mouseClick(lanToggle(page), Qt::LeftButton);
        settle(page);
        QCOMPARE(rig.routing().sets, QStringList({"corp", "media"}));
        QVERIFY(!lanToggle(page)->value());
        QTest::mouseClick(lanToggle(page), Qt::LeftButton);
        settle(page);
        QCOMPARE(rig.routing().sets, QStringList({"corp", "media", "lan"}));
    }

    // A service that refuses to save: its own settings come back with a notice.
    void failedSaveRestoresTheServiceSettings() {
        TunnelRig rig;
        QVERIFY(rig.start());
        DeskTunnelPage page;
        page.resize(1280, 900);
        page.show();
        settle(page);
        const QString file = rig.service.stateDir() + "/accounts/0.json";
        QFile::remove(file);
        QVERIFY(QDir().mkpath(file)); // unwritable now
        QTest::mouseClick(modeCards(page)[0], Qt::LeftButton);
        settle(page);
        QCOMPARE(page.settings()->mode, RoutingMode::except);
        QVERIFY(modeCards(page)[1]->isChecked());
        QVERIFY(pageNotice(page)->isVisible());
        QCOMPARE(pageNotice(page)->message(), "Could not save the setting (storage_failed)");
        AppSettings::instance()->setLocale("ru");
        QCOMPARE(pageNotice(page)->message(), "Не удалось сохранить настройку (storage_failed)");
    }

    // The programs of this computer, searched by name and folder, marked direct by a tap.
    void appsFromTheScan() {
        TunnelRig rig;
        QVERIFY(rig.start());
        // Listed once in other letter case: it matches the installed Firefox.
        rig.setRouting(
            RoutingSettings{RoutingMode::except, {appPath("bin/firefox").toUpper()}, {}, {}});
        DeskTunnelPage page;
        page.resize(1280, 900);
        page.show();
        settle(page);
        QTRY_VERIFY(appList(page)->isVisible());
        AppListModel* model = appModel(page);
        QCOMPARE(rowNames(model), QStringList({"Firefox", "Steam", "Telegram"}));
        QVERIFY(model->isDirect(0));
        QCOMPARE(appSearch(page)->lineEdit()->placeholderText(), "Search apps: 3");
        QCOMPARE(appsHint(page)->text(),
                 "Direct: 1. Apps that are already running need a restart.");
        QVERIFY(!model->app(0).icon.isEmpty());
        QVERIFY(model->app(1).icon.isEmpty()); // Steam names no icon: initials
        QCOMPARE(appList(page)->height(), 3 * kAppRowHeight);
        QCOMPARE(model->index(1).data(Qt::AccessibleTextRole).toString(),
                 "Steam, " + appPath("Games") + ": VPN");

        QTest::keyClicks(appSearch(page)->lineEdit(), "GAMES");
        QCOMPARE(rowNames(model), QStringList{"Steam"});
        tapRoute(page, "Steam", true);
        settle(page);
        QCOMPARE(rig.routing().apps,
                 QStringList({appPath("bin/firefox").toUpper(), appPath("Games/steam")}));
        QTest::keyClick(appSearch(page)->lineEdit(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(appSearch(page)->lineEdit(), Qt::Key_Backspace);
        QCOMPARE(rowNames(model), QStringList({"Firefox", "Steam", "Telegram"}));

        QVERIFY(!statusNotice(page)->isVisible()); // the sim driver excludes programs
        // The installed path replaces the entry in another letter case, at the end.
        tapRoute(page, "Firefox", true);
        settle(page);
        QCOMPARE(rig.routing().apps, QStringList({appPath("Games/steam"), appPath("bin/firefox")}));
        // Telegram by keyboard: focus the list, go to its row, Space switches it.
        appList(page)->setFocus(Qt::TabFocusReason);
        appList(page)->setCurrentIndex(model->index(rowOf(model, "Telegram")));
        QTest::keyClick(appList(page), Qt::Key_Space);
        settle(page);
        QCOMPARE(rig.routing().apps.size(), 3);
        tapRoute(page, "Steam", false);
        settle(page);
        QCOMPARE(rig.routing().apps,
                 QStringList({appPath("bin/firefox"), appPath("bin/telegram-desktop")}));
        QCOMPARE(rowNames(model), QStringList({"Firefox", "Telegram", "Steam"}));

        QTest::keyClicks(appSearch(page)->lineEdit(), "nothing like it");
        QVERIFY(!appList(page)->isVisible());
        QCOMPARE(appsEmpty(page)->text(), "Nothing found. Add the app with “Add program”.");
    }

    // A direct program that is not installed: named after its file, then described.
    void notInstalledProgramIsDescribed() {
        TunnelRig rig;
        QVERIFY(rig.start());
        const QString tool = appPath("other/MyTool");
        rig.setRouting(RoutingSettings{RoutingMode::except, {tool}, {}, {}});
        DeskTunnelPage page;
        QList<InstalledApp> firstRows;
        connect(appModel(page), &QAbstractItemModel::modelReset, &page, [&] {
            if (appModel(page)->totalRows() > 0) {
                firstRows << appModel(page)->app(0);
                // As the list paints it: the row without its picture yet.
                appModel(page)->icon(firstRows.back().path, firstRows.back().icon, 1.0);
            }
        });
        page.resize(1280, 900);
        page.show();
        settle(page);
        QTRY_VERIFY(page.describedExtras().contains(tool.toLower()));
        QVERIFY(!firstRows.isEmpty());
        QCOMPARE(firstRows.front().name, "MyTool");
        QVERIFY(firstRows.front().icon.isEmpty());
        const InstalledApp row = appModel(page)->app(0);
        QCOMPARE(row.name, "MyTool");
        QVERIFY(!row.icon.isEmpty());
        // The picture that came later is painted, not the earlier "no picture".
        QVERIFY(appModel(page)->icon(row.path, row.icon, 1.0).has_value());
        QCOMPARE(rowNames(appModel(page)).size(), 4);
    }

    void addProgramThroughTheDialog() {
        TunnelRig rig;
        QVERIFY(rig.start());
        DeskTunnelPage page;
        page.resize(1280, 900);
        page.show();
        settle(page);
        QTRY_VERIFY(appList(page)->isVisible());
        QString askedTitle;
        DeskTunnelPage::setProgramPicker([&](QWidget*, const QString& title) {
            askedTitle = title;
            return std::optional<QString>();
        });
        QTest::mouseClick(addExeButton(page), Qt::LeftButton);
        QCOMPARE(askedTitle, "App that will connect directly");
        settle(page);
        QVERIFY(rig.routing().apps.isEmpty());

        const QString tool = appPath("other/MyTool");
        DeskTunnelPage::setProgramPicker(
            [&](QWidget*, const QString&) { return std::optional<QString>(tool); });
        QTest::mouseClick(addExeButton(page), Qt::LeftButton);
        QTRY_COMPARE(rig.routing().apps, QStringList{tool});
        settle(page);
        QCOMPARE(appModel(page)->app(0).name, "MyTool");
        QVERIFY(appModel(page)->isDirect(0));
        QVERIFY(!appModel(page)->app(0).icon.isEmpty());
    }

    // How a site opens, asked again after every change.
    void checkFollowsTheSettings() {
        TunnelRig rig;
        QVERIFY(rig.start());
        DeskTunnelPage page;
        page.resize(1280, 900);
        page.show();
        settle(page);
        QVERIFY(!checkResult(page)->isVisible());
        QCOMPARE(checkInput(page)->accessibleName(), "Site address or IP");
        typeInto(checkInput(page), " 10.1.2.3 ");
        QTest::mouseClick(checkButton(page), Qt::LeftButton);
        settle(page);
        QVERIFY(checkResult(page)->isVisible());
        QCOMPARE(checkResult(page)->host(), "10.1.2.3");
        QCOMPARE(checkResult(page)->line(), "Through the VPN");

        typeInto(ruleInput(page), "10.0.0.0/8");
        QTest::keyClick(ruleInput(page)->lineEdit(), Qt::Key_Return);
        QTRY_COMPARE(checkResult(page)->line(), "Direct · rule “10.0.0.0/8”");
        settle(page);
        QTest::mouseClick(modeCards(page)[0], Qt::LeftButton);
        QTRY_COMPARE(checkResult(page)->line(), "Through the VPN");
        QTest::mouseClick(modeCards(page)[1], Qt::LeftButton);
        settle(page);
        QTest::mouseClick(lanToggle(page), Qt::LeftButton);
        settle(page);
        typeInto(checkInput(page), "192.168.1.20");
        QTest::keyClick(checkInput(page)->lineEdit(), Qt::Key_Return);
        QTRY_COMPARE(checkResult(page)->line(), "Direct · “Home network” preset");
        AppSettings::instance()->setLocale("ru");
        QCOMPARE(checkResult(page)->line(), "Напрямую · набор «Домашняя сеть»");
        AppSettings::instance()->setLocale("en");

        typeInto(checkInput(page), "not a host!");
        QTest::keyClick(checkInput(page)->lineEdit(), Qt::Key_Return);
        settle(page);
        QVERIFY(!checkResult(page)->isVisible());
        QVERIFY(!page.verdict());
    }

    // A driver that cannot keep programs out of the tunnel says so; sites still apply.
    void driverWithoutAppExclusions() {
        TunnelRig rig(
            {"--sim-step-ms", "100", "--stats-ms", "100", "--sim-without-app-exclusions"});
        QVERIFY(rig.start());
        DeskTunnelPage page;
        page.resize(1280, 900);
        page.show();
        settle(page);
        QTRY_VERIFY(appList(page)->isVisible());
        QVERIFY(!statusNotice(page)->isVisible());
        tapRoute(page, "Telegram", true);
        settle(page);
        QTRY_VERIFY(statusNotice(page)->isVisible());
        QCOMPARE(statusNotice(page)->message(),
                 "This system's tunnel cannot exclude apps. Sites and addresses still work.");
        QCOMPARE(rig.routing().apps, QStringList{appPath("bin/telegram-desktop")});
        // A client that subscribes later hears the same from the start.
        PipeBackend other(rig.service.target(), 5s, 200ms);
        run(other.start());
        QTRY_COMPARE(other.lastRoutingStatus().value_or(RoutingStatus()).code,
                     std::optional<QString>("split_driver"));
        QTest::mouseClick(modeCards(page)[2], Qt::LeftButton);
        settle(page);
        QTRY_VERIFY(!statusNotice(page)->isVisible());
    }

    // Problems the service reports by itself, from a service of our own.
    void routingStatusEventsShowAsWarning() {
        ScriptedService service;
        service.setHandler(
            ScriptedService::helloThen([](const Json& r) -> std::optional<QByteArray> {
                if (r["cmd"] == "get_routing")
                    return ScriptedService::ok(r, RoutingSettings().toJson());
                return ScriptedService::ok(r);
            }));
        PipeBackend backend(service.target(), 5s, 200ms);
        VpnController vpn(&backend);
        run(vpn.init());
        VpnController::setInstance(&vpn);
        DeskTunnelPage page;
        page.resize(1280, 900);
        page.show();
        settle(page);
        QVERIFY(!statusNotice(page)->isVisible());
        const QByteArray busy =
            R"({"event":"routing","data":{"active":true,"error":{"code":"split_driver_busy",)"
            R"("message":"","details":{"owner":"OtherVPN"}}}})"
            "\n";
        for (int i = 0; i < 50 && !statusNotice(page)->isVisible(); ++i) {
            service.sendEvent(busy);
            QTest::qWait(100);
        }
        QVERIFY(statusNotice(page)->isVisible());
        QCOMPARE(statusNotice(page)->message(),
                 "App exclusions are unavailable: the driver is already used by OtherVPN. "
                 "Uninstall OtherVPN or turn off its split tunneling and restart the computer. "
                 "Sites and addresses still work.");
        QCOMPARE(statusNotice(page)->message().count("OtherVPN"), 2);
        saveRender(&page, "tunnel-driver-busy-en");
        // A page opened later starts from the last status.
        DeskTunnelPage later;
        QCOMPARE(later.routingStatus()->owner, "OtherVPN");
        service.sendEvent(R"({"event":"routing","data":{"active":true,"error":null}})"
                          "\n");
        QTRY_VERIFY(!statusNotice(page)->isVisible());
        QTest::qWait(100);
        VpnController::setInstance(nullptr);
    }
};

QTEST_MAIN(TestTunnelPage)
#include "tst_tunnel_page.moc"
