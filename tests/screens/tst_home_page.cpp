/*
 * Drives the home page against a live service process and checks what a user would see: button
 * phase, status lines, metric tiles, chart and configuration picker. Tests build a HomeRig and
 * call start() before they create a page, because start() installs the controllers as global
 * instances. The rig is also declared first, so the page is destroyed before the controllers.
 * Whatever depends on the service is awaited with QTRY macros, which keep the event loop running;
 * plain comparisons are for what must already hold at that moment. Settings and navigation are
 * shared by the whole process, so init() puts them back before each test.
 */
#include "core/nav.h"
#include "screens/home/config_picker.h"
#include "screens/home/connect_button.h"
#include "screens/home/home_page.h"
#include "screens/home/home_status.h"
#include "screens/home/speed_chart.h"
#include "tst_home_rig.h"
#include "ui/controls.h"
#include "ui/m_button.h"

#include <QtTest>

using namespace kavro;
using namespace std::chrono_literals;
using test::HomeRig;
using test::run;

namespace {

// Short delays let a failed address lookup finish its retries quickly. Keep their sum well under
// the 800 ms that the rig's destructor waits for lookups of closed pages to end.
constexpr IpRetryDelays kQuickIp{0ms, 50ms, 50ms};

// Counts paint events of one widget from the moment it is installed as a filter, so install it
// only after earlier repaints have settled.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint)
            ++paints;
        // Returning false passes the event on. With true the widget would never paint, and the
        // counter would change what it measures.
        return false;
    }
};

// Keeps the order of the tiles, so an index into the result is a position in the row.
QStringList values(MetricsRow* row) {
    QStringList out;
    for (Metric* m : row->tiles())
        out << m->value();
    return out;
}

// One dash per tile. Comparing whole lists also proves that the row has exactly four tiles.
const QStringList kDashes{"—", "—", "—", "—"};

} // namespace

class TestHomePage : public QObject {
    Q_OBJECT
    QTemporaryDir _home;

private slots:
    void initTestCase() {
        AppPaths::initAt(_home.path());
        test::applyTheme();
    }

    // Qt Test calls this before every test and every data row. A failed check leaves a test early,
    // possibly with Russian still set, so the language is put back here rather than trusted to the
    // previous test.
    void init() {
        AppSettings::instance()->resetToDefaults();
        AppSettings::instance()->setLocale("en");
        AppNav::instance()->go(NavSection::home);
    }

    // Connect with the real button, watch the screen fill, disconnect from the keyboard.
    void connectFillsTheScreenThenOff() {
        HomeRig rig;
        QVERIFY(rig.start());
        rig.add("127.0.0.1", 0, "Alpha");
        HomePage page(nullptr, kQuickIp);
        page.resize(1200, 900);
        page.show();
        QCOMPARE(page.layoutMode(), HomePage::Layout::desktop);
        QTRY_VERIFY(page.sideBeside());
        ConnectButton* button = page.connectButton();
        QCOMPARE(button->accessibleName(), "Protection is off. Press to turn it on");
        QCOMPARE(page.status()->lines(), QStringList{"Press to protect yourself"});
        QCOMPARE(values(page.metrics()), kDashes);
        QVERIFY(!page.chart()->showsChart());
        test::saveRender(&page, "home-desktop-off-en");
        // The same page object must change its text in place; nothing is rebuilt between the two
        // pictures.
        AppSettings::instance()->setLocale("ru");
        QCOMPARE(page.status()->lines(), QStringList{"Нажмите, чтобы защитить"});
        test::saveRender(&page, "home-desktop-off-ru");
        AppSettings::instance()->setLocale("en");

        // Connecting lasts only a few simulated steps, and a polling check could miss it.
        // Listening to each change of the controller catches the phase, and the flag is read once
        // the tunnel is on.
        bool animatedWhileConnecting = false;
        connect(&rig.vpn, &VpnController::changed, &page, [&] {
            if (button->phase() == TunnelPhase::connecting && button->isAnimating())
                animatedWhileConnecting = true;
        });
        // A corner of the enlarged square, outside the disc, still counts.
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(4, 4));
        QTRY_COMPARE(button->phase(), TunnelPhase::on);
        QVERIFY(animatedWhileConnecting);
        QVERIFY(!button->isAnimating());
        QCOMPARE(button->accessibleName(), "Protection is on. Press to turn it off");
        // The last digit of the clock is left open, so any time from 00:00:00 to 00:00:09 passes.
        QVERIFY2(page.status()->lines().front().startsWith("Protected · 00:00:0"),
                 qPrintable(page.status()->lines().join('|')));
        QTRY_VERIFY(page.chart()->showsChart());
        QTRY_VERIFY(page.chart()->plot()->renders() > 0);
        // Read only after the chart has data, when the tiles hold live values. The amounts vary
        // from run to run, so only the units are checked, and two are accepted for each tile.
        const QStringList live = values(page.metrics());
        QVERIFY(live[1].endsWith(" MB/s") || live[1].endsWith(" KB/s"));
        QVERIFY(live[3].endsWith(" MB") || live[3].endsWith(" GB"));
        test::saveRender(&page, "home-desktop-on-en");
        AppSettings::instance()->setLocale("ru");
        QVERIFY(page.status()->lines().front().startsWith("Защищено · "));
        test::saveRender(&page, "home-desktop-on-ru");
        AppSettings::instance()->setLocale("en");

        // Qt gives keyboard focus only to a widget in the active window, so the focus checks below
        // have to wait for that.
        page.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&page));
        button->clearFocus(); // the click gave it focus already; now it arrives by keyboard
        button->setFocus(Qt::TabFocusReason);
        QVERIFY(button->focusRingShown());
        QTest::keyClick(button, Qt::Key_Return);
        QTRY_COMPARE(button->phase(), TunnelPhase::off);
        // A plain comparison: the tiles and the status line must already be reset when the button
        // reaches off.
        QCOMPARE(values(page.metrics()), kDashes);
        QCOMPARE(page.status()->lines(), QStringList{"Press to protect yourself"});
    }

    // While on and without new statistics, the once-a-second refresh moves the chip only.
    void refreshTicksOnlyTheChip() {
        // 600000 ms is ten minutes, far longer than the test, so no periodic statistics arrive to
        // repaint the chart or the tiles.
        HomeRig rig({"--sim-step-ms", "100", "--stats-ms", "600000"});
        QVERIFY(rig.start());
        rig.add("127.0.0.1", 0, "Alpha");
        HomePage page(nullptr, kQuickIp);
        page.resize(1200, 900);
        page.show();
        QTest::mouseClick(page.connectButton(), Qt::LeftButton);
        QTRY_COMPARE(rig.vpn.state().phase, TunnelPhase::on);
        QTest::qWait(300); // let the change settle on screen
        PaintCounter chip, chart, plot, metrics;
        page.status()->chip()->installEventFilter(&chip);
        page.chart()->installEventFilter(&chart);
        page.chart()->plot()->installEventFilter(&plot);
        page.metrics()->tiles()[0]->installEventFilter(&metrics);
        const QString before = page.status()->chip()->text();
        const int renders = page.chart()->plot()->renders();
        // Long enough for two ticks wherever the wait begins: if the first comes after almost 1000
        // ms, the second comes before 2000 ms, which leaves 300 ms for painting.
        QTest::qWait(2300);
        QVERIFY(chip.paints >= 2);
        QVERIFY(page.status()->chip()->text() != before);
        QCOMPARE(chart.paints, 0);
        QCOMPARE(plot.paints, 0);
        QCOMPARE(metrics.paints, 0);
        QCOMPARE(page.chart()->plot()->renders(), renders);
    }

    // The service breaks the active tunnel; with auto selection the picker names the next one.
    void failoverShowsTheNewConfig() {
        HomeRig rig;
        QVERIFY(rig.start());
        const ConfigMeta a = rig.add("127.0.0.1", 0, "Alpha");
        const ConfigMeta b = rig.add(test::kSilent, 1, "Beta");
        AppSettings::instance()->setAutoSelect(true);
        HomePage page(nullptr, kQuickIp);
        page.resize(1200, 900);
        page.show();
        QTest::mouseClick(page.connectButton(), Qt::LeftButton);
        QTRY_COMPARE(rig.vpn.state().phase, TunnelPhase::on);
        // This pointer is used again after the failover, so the picker has to update its row in
        // place and not replace it.
        ConfigRow* top = page.picker()->currentRow();
        QCOMPARE(top->content().title, "Alpha");
        QCOMPARE(top->accessibleName(), "Choose a configuration: Alpha");

        // "now" breaks the tunnel that is already up, unlike "connect" in the next test, which is
        // set before the attempt starts.
        run(rig.backend._call("sim_fail", test::simFail("now", "peer_gone")));
        // The new title is awaited first. The phase is still on until the failure arrives, so
        // checking the phase first could pass on the old tunnel.
        QTRY_COMPARE(top->content().title, "Beta");
        QTRY_COMPARE(page.connectButton()->phase(), TunnelPhase::on);
        QCOMPARE(rig.vpn.active()->id, b.id);
        QCOMPARE(top->content().subtitle, "Auto · WireGuard");
        Q_UNUSED(a);
    }

    void handshakeTimeoutOffersAnotherConfig_data() {
        QTest::addColumn<bool>("phone");
        QTest::newRow("desktop: the list opens") << false;
        QTest::newRow("phone: the sheet opens") << true;
    }
    void handshakeTimeoutOffersAnotherConfig() {
        QFETCH(bool, phone);
        HomeRig rig;
        QVERIFY(rig.start());
        const ConfigMeta a = rig.add("127.0.0.1", 0, "Alpha");
        run(rig.backend._call("sim_fail", test::simFail("connect", "handshake_timeout")));
        HomePage page(nullptr, kQuickIp);
        page.resize(phone ? 400 : 1200, 860);
        page.show();
        QCOMPARE(page.layoutMode(), phone ? HomePage::Layout::phone : HomePage::Layout::desktop);
        QTest::mouseClick(page.connectButton(), Qt::LeftButton);
        QTRY_COMPARE(page.connectButton()->phase(), TunnelPhase::error);
        // The lines are the title, the reason and the button's label, in that order.
        QCOMPARE(page.status()->lines(),
                 QStringList({"No connection",
                              "The server is not responding. Try another configuration.",
                              "Change configuration"}));
        const QString shot = phone ? "home-phone-error" : "home-desktop-error";
        test::saveRender(&page, shot + "-en");
        AppSettings::instance()->setLocale("ru");
        QCOMPARE(page.status()->button()->label(), "Сменить конфиг");
        test::saveRender(&page, shot + "-ru");
        AppSettings::instance()->setLocale("en");

        QVERIFY(!page.pickerOpen());
        QTest::mouseClick(page.status()->button(), Qt::LeftButton);
        if (!phone) {
            QVERIFY(page.pickerOpen());
            QVERIFY(page.picker()->list()->isVisible());
            // Time for an unwanted refresh to show up; without the wait, an empty result would
            // prove nothing.
            QTest::qWait(300);
            QVERIFY(rig.vpn.pings().isEmpty()); // opened without a ping refresh
            return;
        }
        QTRY_VERIFY(page.findChild<ConfigSheet*>());
        auto* sheet = page.findChild<ConfigSheet*>();
        QVERIFY(sheet->findChild<ConfigRow*>("config-" + a.id));
        QVERIFY(sheet->findChild<ConfigRow*>("config-auto"));
        QTRY_VERIFY(!rig.vpn.pings().isEmpty()); // the sheet asked for fresh times
        // right(3) keeps the last three characters: "12 ms" gives " ms", while a dash stays a dash
        // and keeps the check waiting.
        QTRY_COMPARE(
            sheet->findChild<ConfigRow*>("config-" + a.id)->content().trailingText.right(3), " ms");
        test::saveRender(&page, "home-phone-sheet-en");
        auto* add = sheet->findChild<MButton*>("sheet-add");
        QVERIFY(add && sheet->findChild<MButton*>("sheet-buy"));
        QTest::mouseClick(add, Qt::LeftButton);
        QCOMPARE(AppNav::instance()->current(), NavSection::configs);
        // Navigation happens at once, but the sheet goes away later through the event loop. The
        // sheet, add and row pointers must not be used after this.
        QTRY_VERIFY(!page.findChild<ConfigSheet*>());
    }

    // Which configuration the picker names and highlights.
    void pickerShowsTheRightConfig_data() {
        QTest::addColumn<bool>("autoOn");
        QTest::addColumn<QString>("connectTo"); // "", "a" or "b"; "b" is the selected one
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("highlighted");
        QTest::newRow("auto off, off: the selected") << false << ""
                                                     << "Beta"
                                                     << "b";
        QTest::newRow("auto on, off: the fastest") << true << ""
                                                   << "Alpha"
                                                   << "";
        QTest::newRow("auto on, on: the active") << true << "b"
                                                 << "Beta"
                                                 << "";
        QTest::newRow("auto off, on: the active") << false << "a"
                                                  << "Alpha"
                                                  << "a";
    }
    void pickerShowsTheRightConfig() {
        QFETCH(bool, autoOn);
        QFETCH(QString, connectTo);
        QFETCH(QString, title);
        QFETCH(QString, highlighted);
        HomeRig rig;
        QVERIFY(rig.start());
        const QMap<QString, ConfigMeta> configs{{"a", rig.add("127.0.0.1", 0, "Alpha")},
                                                {"b", rig.add(test::kSilent, 1, "Beta")}};
        // Beta is selected but gives no round-trip time. The refresh must finish before the page
        // is built, so that with auto selection on and the tunnel off Alpha is known as the
        // fastest and is named despite the selection.
        rig.vpn.select(configs["b"].id);
        AppSettings::instance()->setAutoSelect(autoOn);
        run(rig.vpn.refreshPings());
        if (!connectTo.isEmpty()) {
            // An explicit id overrides the automatic choice: in the third row Beta is connected
            // although Alpha is faster.
            run(rig.vpn.connect(configs[connectTo].id));
            QTRY_COMPARE(rig.vpn.state().phase, TunnelPhase::on);
        }
        HomePage page(nullptr, kQuickIp);
        page.resize(1200, 900);
        page.show();
        ConfigPicker* picker = page.picker();
        QTest::mouseClick(picker->currentRow(), Qt::LeftButton);
        QVERIFY(page.pickerOpen());
        QCOMPARE(picker->currentRow()->content().title, title);
        QCOMPARE(picker->currentRow()->content().subtitle,
                 autoOn ? QString("Auto · WireGuard") : QString("WireGuard"));
        QCOMPARE(picker->list()->autoRow()->isSelected(), autoOn);
        // Exactly one row may be marked, or none. For "a", Alpha must be selected and Beta not;
        // for "", both comparisons expect false.
        for (const QString& key : configs.keys()) {
            auto* row = picker->findChild<ConfigRow*>("config-" + configs[key].id);
            QCOMPARE(row->isSelected(), key == highlighted);
            QCOMPARE(row->isChecked(), key == highlighted); // what accessibility reports
        }
        auto* alpha = picker->findChild<ConfigRow*>("config-" + configs["a"].id);
        QCOMPARE(alpha->accessibleName(), "Alpha, WireGuard");
        QVERIFY(alpha->content().trailingText.endsWith(" ms"));
        QCOMPARE(picker->findChild<ConfigRow*>("config-" + configs["b"].id)->content().trailingText,
                 "—");
    }

    // Choosing by hand turns auto selection off and calls the callback once, whether or not a
    // tunnel is running.
    void chooseConfigSwitchesOnlyARunningTunnel() {
        HomeRig rig;
        QVERIFY(rig.start());
        const ConfigMeta a = rig.add("127.0.0.1", 0, "Alpha");
        const ConfigMeta b = rig.add(test::kSilent, 1, "Beta");
        AppSettings::instance()->setAutoSelect(true);
        int done = 0;
        run(chooseConfig(b, [&] { ++done; }));
        QCOMPARE(done, 1);
        QVERIFY(!AppSettings::instance()->autoSelect());
        QCOMPARE(rig.vpn.selected()->id, b.id);
        QTest::qWait(300);
        QCOMPARE(rig.vpn.state().phase, TunnelPhase::off); // off: only the selection changed

        run(rig.vpn.connect(a.id));
        QTRY_COMPARE(rig.vpn.state().phase, TunnelPhase::on);
        run(chooseConfig(b, [&] { ++done; }));
        QCOMPARE(done, 2);
        // The id is awaited before the phase, since the old tunnel is also on and would satisfy
        // the phase check too early.
        QTRY_COMPARE(rig.vpn.state().configId, std::optional(b.id));
        QTRY_COMPARE(rig.vpn.state().phase, TunnelPhase::on);
    }

    // While connecting: fresh round-trip times first, then `done`, then the fastest.
    void chooseAutoWhileConnecting() {
        // A step of 1500 ms keeps the tunnel connecting while the round-trip times are measured.
        HomeRig rig({"--sim-step-ms", "1500", "--stats-ms", "100"});
        QVERIFY(rig.start());
        const ConfigMeta a = rig.add("127.0.0.1", 0, "Alpha");
        const ConfigMeta b = rig.add(test::kSilent, 1, "Beta");
        rig.vpn.select(b.id);
        run(rig.vpn.connect());
        QTRY_COMPARE(rig.vpn.state().phase, TunnelPhase::connecting);
        QVERIFY(rig.vpn.pings().isEmpty());
        // Empty until the callback runs, which tells "never called" apart from "called with no
        // results".
        std::optional<PingResults> atDone;
        run(chooseAuto([&] { atDone = rig.vpn.pings(); }));
        QVERIFY(AppSettings::instance()->autoSelect());
        QVERIFY(atDone);
        QVERIFY(atDone->value(a.id).has_value());
        QTRY_COMPARE(rig.vpn.state().configId, std::optional(a.id));
        QTRY_COMPARE(rig.vpn.state().phase, TunnelPhase::on);
    }
};

// Creates the QApplication that applyTheme() casts to and that widgets need; a main without a GUI
// would not do.
QTEST_MAIN(TestHomePage)
#include "tst_home_page.moc"
