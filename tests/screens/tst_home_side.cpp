/*
 * Checks the texts, motion and layout of the home screen's parts, mostly in both languages, and
 * when the page asks for the public address. Simple widgets are built alone and handed a state
 * directly. Parts that depend on an account or on configurations run on a HomeRig, whose loopback
 * server gives prepared answers. Those answers are registered before start(), and start() comes
 * before the widget, because a page may send its first request as soon as it exists. Whether a
 * lookup took place is read from the server's request count and from the page's ipGeneration().
 */
#include "core/nav.h"
#include "screens/home/config_picker.h"
#include "screens/home/connect_button.h"
#include "screens/home/home_page.h"
#include "screens/home/home_status.h"
#include "screens/home/motion.h"
#include "screens/home/side_column.h"
#include "screens/home/speed_chart.h"
#include "tst_home_rig.h"
#include "ui/controls.h"

#include <QLabel>

#include <QtTest>

using namespace kavro;
using namespace std::chrono_literals;
using test::HomeRig;
using test::HttpAnswer;
using test::HttpRequest;
using test::run;

namespace {

// The three attempts start at about 0, 300 and 600 ms. The gaps are wide enough to look at the
// page between attempts, and the sum stays under the 800 ms that the rig's destructor waits.
constexpr IpRetryDelays kQuickIp{0ms, 300ms, 300ms};
// Used both to register the answer and to count requests, so the two cannot drift apart.
const QByteArray kIp = "/api/v1/app/ip";

Json ipBody(const char* ip, const char* country) {
    Json j = Json::object();
    j["ip"] = ip;
    j["country"] = country;
    return j;
}

} // namespace

class TestHomeSide : public QObject {
    Q_OBJECT
    QTemporaryDir _home;

    // init() chooses no language, so each test that compares text calls this before it does.
    void setLocale(bool en) { AppSettings::instance()->setLocale(en ? "en" : "ru"); }

private slots:
    void initTestCase() {
        AppPaths::initAt(_home.path());
        test::applyTheme();
    }

    // The motion override is process-wide, and connectButtonLabelsAndMotion() leaves it set, so it
    // is cleared before every test. Navigation is not reset here; a test that moves away has to go
    // back itself.
    void init() {
        AppSettings::instance()->resetToDefaults();
        MotionPreference::instance()->setOverride(std::nullopt);
    }

    // Each row maps an error code to the title, the reason and the button's label. Codes for a
    // silent server or an unsupported configuration offer another configuration; the others offer
    // a retry.
    void errorStatus_data() {
        QTest::addColumn<std::optional<TunnelError>>("error");
        QTest::addColumn<bool>("en");
        QTest::addColumn<QStringList>("lines");
        // The record's own message is always "x", and no expected line contains it. The text shown
        // must therefore come from the code alone.
        auto err = [](const char* code) { return std::optional(TunnelError{code, "x"}); };
        QTest::newRow("handshake_timeout en")
            << err("handshake_timeout") << true
            << QStringList{"No connection",
                           "The server is not responding. Try another configuration.",
                           "Change configuration"};
        QTest::newRow("handshake_timeout ru")
            << err("handshake_timeout") << false
            << QStringList{"Нет соединения", "Сервер не отвечает. Попробуйте другую конфигурацию.",
                           "Сменить конфиг"};
        QTest::newRow("server_not_responding en")
            << err("server_not_responding") << true
            << QStringList{"No connection",
                           "The server stopped responding. Try another configuration.",
                           "Change configuration"};
        QTest::newRow("server_not_responding ru")
            << err("server_not_responding") << false
            << QStringList{"Нет соединения",
                           "Сервер перестал отвечать. Попробуйте другую конфигурацию.",
                           "Сменить конфиг"};
        QTest::newRow("wintun en")
            << err("wintun") << true
            << QStringList{"No connection",
                           "Could not create the network adapter. Reinstall the app.", "Try again"};
        QTest::newRow("wintun ru")
            << err("wintun") << false
            << QStringList{"Нет соединения",
                           "Не удалось создать сетевой адаптер. Переустановите приложение.",
                           "Повторить"};
        QTest::newRow("awg_unsupported en")
            << err("awg_unsupported") << true
            << QStringList{"No connection",
                           "The service on this computer runs plain WireGuard only. Choose a "
                           "configuration without AmneziaWG.",
                           "Change configuration"};
        QTest::newRow("awg_unsupported ru")
            << err("awg_unsupported") << false
            << QStringList{"Нет соединения",
                           "Служба на этом компьютере поддерживает только WireGuard. Выберите "
                           "конфигурацию без AmneziaWG.",
                           "Сменить конфиг"};
        QTest::newRow("unavailable en")
            << err("unavailable") << true
            << QStringList{"No connection", "The KavroVPN service is not running.", "Try again"};
        QTest::newRow("unavailable ru")
            << err("unavailable") << false
            << QStringList{"Нет соединения", "Служба KavroVPN не запущена.", "Повторить"};
        // A code without a text of its own gets the general message. The next row shows that an
        // error phase with no record at all gets the same one.
        QTest::newRow("other code en")
            << err("peer_gone") << true
            << QStringList{"No connection", "Could not connect. Try again.", "Try again"};
        QTest::newRow("no error record ru")
            << std::optional<TunnelError>() << false
            << QStringList{"Нет соединения", "Не удалось подключиться. Повторите попытку.",
                           "Повторить"};
    }
    void errorStatus() {
        QFETCH(std::optional<TunnelError>, error);
        QFETCH(bool, en);
        QFETCH(QStringList, lines);
        setLocale(en);
        int changeConfig = 0;
        HomeStatus status([&] { ++changeConfig; });
        // The second field is the configuration id and the last the error, so the rows differ only
        // in the error they carry.
        status.setState(TunnelState{TunnelPhase::error, std::nullopt, std::nullopt, error});
        QCOMPARE(status.lines(), lines);
        // The last line is the button's label. Only a button that offers another configuration
        // must run the callback, so retry rows are not clicked. The widget is sized and shown
        // first, so that the click lands on a laid-out button.
        if (lines.back() == "Change configuration" || lines.back() == "Сменить конфиг") {
            status.resize(400, 200);
            status.show();
            QTest::mouseClick(status.button(), Qt::LeftButton);
            QCOMPARE(changeConfig, 1);
        }
    }

    // Waiting for the network is no failure: the line says so, no error title or retry.
    void offlineWhileConnecting() {
        HomeStatus status({});
        // The phase stays connecting and the error record alone marks the missing network.
        // Switching between this state and one without the record must change the line both ways.
        const TunnelState offline{TunnelPhase::connecting, QStringLiteral("c1"), std::nullopt,
                                  TunnelError{QStringLiteral("offline"), QStringLiteral("x")}};
        setLocale(true);
        status.setState(offline);
        QCOMPARE(status.lines(), QStringList{"No network. The VPN comes back with it…"});
        setLocale(false);
        status.setState(
            TunnelState{TunnelPhase::connecting, QStringLiteral("c1"), std::nullopt, std::nullopt});
        QCOMPARE(status.lines(), QStringList{"Подключаемся…"});
        status.setState(offline);
        QCOMPARE(status.lines(), QStringList{"Нет сети. VPN вернётся вместе с ней…"});
    }

    // The kill switch holds traffic back while the tunnel is not on: said under the status in
    // both languages, and not once the tunnel is on again.
    void blockedWhileDown() {
        // `blocked` is set once and stays true through the whole test, so the phase alone decides
        // whether the warning is shown.
        HomeStatus status({});
        TunnelState s{TunnelPhase::error, QStringLiteral("c1"), std::nullopt,
                      TunnelError{QStringLiteral("tunnel_process_exited"), QStringLiteral("x")}};
        s.blocked = true;
        setLocale(true);
        status.setState(s);
        QVERIFY(status.lines().contains("Internet blocked until the VPN is back"));
        setLocale(false);
        s.phase = TunnelPhase::off;
        s.error.reset();
        status.setState(s);
        // Comparing the full list also proves the order: the usual line first, the warning under
        // it, and no trace of the earlier error.
        QCOMPARE(status.lines(), (QStringList{"Нажмите, чтобы защитить",
                                              "Интернет заблокирован, пока VPN не вернётся"}));
        status.resize(380, 160);
        test::saveRender(&status, "home-status-blocked-ru");
        // Only the phase changes here. Traffic flows through the tunnel now, so the warning must
        // go even though the flag is still set.
        s.phase = TunnelPhase::on;
        status.setState(s);
        QVERIFY(!status.lines().join('|').contains("заблокирован"));
    }

    // A connect the service refused says why while the tunnel stays off, in both languages,
    // wrapping at phone width; codes shown elsewhere leave the usual line.
    void refusalsSaid() {
        struct Case {
            const char* code;
            const char* en;
            const char* ru;
        };
        // The last entry is a code that this line leaves to another place: its expected texts are
        // the same as those of a plain off state.
        const Case cases[] = {
            {"forbidden", "Only an administrator can change the VPN on this computer.",
             "Менять VPN на этом компьютере может только администратор."},
            {"invalid_config",
             "This configuration is not allowed for your account on this "
             "computer.",
             "Эта конфигурация недоступна вашей учётной записи на этом компьютере."},
            {"killswitch_failed",
             "Could not block the internet outside the VPN, so the VPN did not start.",
             "Не удалось заблокировать интернет вне VPN, поэтому VPN не запущен."},
            {"unavailable", "Press to protect yourself", "Нажмите, чтобы защитить"},
        };
        const TunnelState off{TunnelPhase::off, {}, std::nullopt, std::nullopt};
        for (const Case& cs : cases) {
            // A new widget for each case, so a refusal left from the previous one cannot make a
            // check pass.
            HomeStatus status({});
            status.setState(off);
            setLocale(true);
            status.setRefusal(QString::fromLatin1(cs.code));
            QCOMPARE(status.lines(), QStringList{QString::fromUtf8(cs.en)});
            setLocale(false);
            // The refusal is not set again after the language changes. The widget has to keep the
            // code, not the finished text, to be able to say it in the new language.
            status.retranslate();
            QCOMPARE(status.lines(), QStringList{QString::fromUtf8(cs.ru)});
            if (QLatin1String(cs.code) == QLatin1String("forbidden")) {
                status.resize(380, 160);
                // The sentence has to wrap at this width, and the wrapped text must still fit the
                // height given above.
                QVERIFY(status.heightForWidth(380) <= 160);
                test::saveRender(&status, "home-status-forbidden-ru");
            }
            // Clearing the refusal brings back the usual line without a new setState().
            status.setRefusal(std::nullopt);
            QCOMPARE(status.lines(), QStringList{"Нажмите, чтобы защитить"});
        }
    }

    void connectButtonLabelsAndMotion() {
        setLocale(true);
        int taps = 0;
        ConnectButton button(
            TunnelPhase::off, [&] { ++taps; }, 240);
        // The size passed in is 240, but the widget asks for 288, a fifth more. The extra area
        // takes clicks too: the one at (287, 287) below hits the very last pixel.
        QCOMPARE(button.sizeHint(), QSize(288, 288));
        const QList<std::pair<TunnelPhase, QString>> en{
            {TunnelPhase::off, "Protection is off. Press to turn it on"},
            {TunnelPhase::connecting, "Connecting. Press to cancel"},
            {TunnelPhase::on, "Protection is on. Press to turn it off"},
            {TunnelPhase::disconnecting, "Disconnecting"},
            {TunnelPhase::error, "No connection. Press to retry"}};
        for (const auto& [phase, label] : en) {
            button.setPhase(phase);
            QCOMPARE(button.accessibleName(), label);
            // Connecting is the only phase that animates, so every other phase in the list must
            // also stop what the one before started.
            QCOMPARE(button.isAnimating(), phase == TunnelPhase::connecting);
        }
        setLocale(false);
        QCOMPARE(ConnectButton::semanticLabel(TunnelPhase::off),
                 "Защита выключена. Нажмите, чтобы защитить");
        QCOMPARE(ConnectButton::semanticLabel(TunnelPhase::disconnecting), "Отключаем");

        button.setPhase(TunnelPhase::connecting);
        QVERIFY(button.isAnimating());
        // Asking for less motion stops the animation in the middle of connecting and holds it at
        // 0.5. Lifting it must start the animation again without another setPhase().
        MotionPreference::instance()->setOverride(true);
        QVERIFY(!button.isAnimating());
        QCOMPARE(button.animationValue(), 0.5);
        MotionPreference::instance()->setOverride(false);
        QVERIFY(button.isAnimating());

        // Every phase activates it, from the keyboard too.
        button.show();
        // The callback only counts, so the button stays in the connecting phase throughout. Three
        // keys and one click make four taps.
        QTest::keyClick(&button, Qt::Key_Return);
        QTest::keyClick(&button, Qt::Key_Enter);
        QTest::keyClick(&button, Qt::Key_Space);
        QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(287, 287));
        QCOMPARE(taps, 4);
        QCOMPARE(button.cursor().shape(), Qt::PointingHandCursor);
    }

    void chipDoesNotWrapHours() {
        setLocale(true);
        HomeChip chip;
        // 100 hours is more than four days. A clock that wrapped at 24 would show 04:00:00, as 100
        // - 4 * 24 = 4.
        chip.setSince(QDateTime::currentDateTimeUtc().addSecs(-100 * 3600));
        QCOMPARE(chip.text(), "Protected · 100:00:00");
        chip.setSince(std::nullopt);
        QCOMPARE(chip.text(), "Protected · 00:00:00");
    }

    void metricsWrapAt560() {
        // The rig installs the controllers before the row is created; no page is needed.
        HomeRig rig;
        QVERIFY(rig.start());
        MetricsRow row;
        // 560 is the narrowest width with four tiles in a line, and 559 already gives two.
        for (const auto& [width, perLine] :
             {std::pair{600, 4}, std::pair{560, 4}, std::pair{559, 2}, std::pair{400, 2}}) {
            row.resize(width, 300);
            row.show();
            QTRY_COMPARE(row.perLine(), perLine);
            // Tiles share what the 12-pixel gaps leave: at 560 that is (560 - 36) / 4 = 131, at
            // 559 (559 - 12) / 2 = 273.5. Half pixels cannot be laid out, hence the tolerance of
            // one.
            const double tile = (width - (perLine - 1) * 12.0) / perLine;
            QTRY_VERIFY(std::abs(row.tiles()[0]->width() - tile) <= 1);
            // The last tile of the first line must sit level with the first one. With two per
            // line, the third starts a tile's height plus the gap lower.
            QCOMPARE(row.tiles()[perLine - 1]->y(), row.tiles()[0]->y());
            if (perLine == 2)
                QCOMPARE(row.tiles()[2]->y(), row.tiles()[0]->y() + row.tiles()[0]->height() + 12);
        }
        // A value too wide for its tile is shrunk rather than cut.
        Metric* tile = row.tiles()[3];
        tile->set("This session", "1234567.89 GB");
        // With two tiles in a line, each is only (200 - 12) / 2 = 94 pixels wide, too little for
        // this text at full size.
        row.resize(200, 300);
        QTRY_VERIFY(tile->valueFont().pixelSize() < 20);
    }

    // Fail, fail, succeed about 600 ms later: "Checking…" all along, then the address.
    void addressLookupRetries() {
        setLocale(true);
        HomeRig rig;
        int calls = 0;
        // Calls one and two answer 500 and the third answers 200, since the counter is raised
        // before it is compared with 3.
        rig.api.on("GET", kIp, [&](const HttpRequest&) {
            return ++calls < 3 ? HttpAnswer::json(500, Json::object())
                               : HttpAnswer::json(200, ipBody("203.0.113.9", "de"));
        });
        QVERIFY(rig.start(std::pair{std::string("active"), 12}));
        rig.add("127.0.0.1", 0, "Alpha");
        HomePage page(nullptr, kQuickIp);
        page.resize(1200, 900);
        page.show();
        SideColumn* side = page.sideColumn();
        QCOMPARE(side->visibilityLines(), QStringList{"Checking…"});
        // The second attempt has reached the server and the third is still up to 300 ms away, so
        // this looks at the page between attempts: a failure must not show yet.
        QTRY_COMPARE(rig.api.requestsTo(kIp).size(), 2);
        QCOMPARE(side->visibilityLines(), QStringList{"Checking…"});
        QTRY_COMPARE(side->visibilityLines(),
                     QStringList({"203.0.113.9", "Germany", "Websites see your real address."}));
        // Exactly three: the page stops asking once it has an answer.
        QCOMPARE(rig.api.requestsTo(kIp).size(), 3);
        QVERIFY(!page.ipLoading());
        test::saveRender(&page, "home-desktop-signed-in-en");

        // A language switch re-renders in place: the result and the open list stay.
        QTest::mouseClick(page.picker()->currentRow(), Qt::LeftButton);
        QVERIFY(page.pickerOpen());
        setLocale(false);
        QVERIFY(page.pickerOpen());
        QVERIFY(page.picker()->list()->isVisible());
        QCOMPARE(page.picker()->currentRow()->accessibleName(), "Выбор конфигурации: Alpha");
        // The country is translated from the code already held. The request count below stays at
        // three, which proves that the language switch asked for nothing.
        QCOMPARE(side->visibilityLines(),
                 QStringList({"203.0.113.9", "Германия", "Сайты видят ваш настоящий адрес."}));
        QCOMPARE(page.ipInfo()->ip, "203.0.113.9");
        QCOMPARE(rig.api.requestsTo(kIp).size(), 3);
        test::saveRender(&page, "home-desktop-signed-in-ru");
    }

    // Connecting does not look the address up again; the tunnel being on does.
    void lookupFollowsSettledPhases() {
        setLocale(true);
        // Steps of 400 ms keep the connecting phase long enough to be seen and to check that no
        // new lookup began in it.
        HomeRig rig({"--sim-step-ms", "400", "--stats-ms", "100"});
        rig.api.on("GET", kIp, HttpAnswer::json(200, ipBody("192.0.2.1", "nl")));
        QVERIFY(rig.start(std::pair{std::string("active"), 12}));
        rig.add("127.0.0.1", 0, "Alpha");
        HomePage page(nullptr, kQuickIp);
        page.resize(1200, 900);
        page.show();
        QTRY_VERIFY(page.ipInfo());
        QCOMPARE(page.ipGeneration(), 1);
        QTest::mouseClick(page.connectButton(), Qt::LeftButton);
        QTRY_COMPARE(rig.vpn.state().phase, TunnelPhase::connecting);
        QCOMPARE(page.ipGeneration(), 1);
        QTRY_COMPARE(rig.vpn.state().phase, TunnelPhase::on);
        // A plain comparison: the second lookup has to start with the change to on, not some time
        // later. Its answer may take longer and is awaited below.
        QCOMPARE(page.ipGeneration(), 2);
        // The server gives the same answer as before. Only the last line depends on the tunnel: it
        // now says that websites see the server's address.
        QTRY_COMPARE(page.sideColumn()->visibilityLines(),
                     QStringList({"192.0.2.1", "Netherlands",
                                  "Websites see the server address, not yours."}));
    }

    void signedOutLooksNothingUp() {
        setLocale(true);
        HomeRig rig;
        // The server would answer if asked, so a count of zero means that the page sent nothing,
        // not that a request failed.
        rig.api.on("GET", kIp, HttpAnswer::json(200, ipBody("203.0.113.9", "de")));
        QVERIFY(rig.start());
        HomePage page(nullptr, kQuickIp);
        page.resize(1200, 900);
        page.show();
        QCOMPARE(page.sideColumn()->visibilityLines(), QStringList{"Sign in to see this"});
        // The first attempt has no delay, so 400 ms is ample for a wrong request to arrive.
        QTest::qWait(400);
        QCOMPARE(rig.api.requestsTo(kIp).size(), 0);
        QCOMPARE(page.ipGeneration(), 0);
        QVERIFY(!page.ipLoading());
    }

    // Three days is the last value that is marked as expiring soon and coloured; four is the first
    // that is not. The Russian rows also cover the plural forms.
    void subscriptionPanel_data() {
        QTest::addColumn<QString>("status"); // empty: signed out
        QTest::addColumn<int>("days");
        QTest::addColumn<bool>("en");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("pink");
        QTest::newRow("signed out")
            << "" << 0 << true << QStringList{"Sign in to see this", "Account"} << false;
        QTest::newRow("3 days left")
            << "active" << 3 << true << QStringList{"3 days left", "Expires soon", "Account"}
            << true;
        QTest::newRow("4 days left")
            << "active" << 4 << true << QStringList{"4 days left", "Account"} << false;
        QTest::newRow("1 day left") << "active" << 1 << true
                                    << QStringList{"1 day left", "Expires soon", "Account"} << true;
        QTest::newRow("ru 3") << "active" << 3 << false
                              << QStringList{"Осталось 3 дня", "Истекает скоро", "Аккаунт"} << true;
        // Russian counts by the last digit here: 21 takes the singular form, as 1 does, and 3
        // takes another.
        QTest::newRow("ru 21") << "active" << 21 << false
                               << QStringList{"Осталось 21 день", "Аккаунт"} << false;
        // The status outweighs the days: 30 are left, yet no count is shown because the
        // subscription is not active.
        QTest::newRow("pending") << "pending" << 30 << true
                                 << QStringList{"Subscription is not active", "Account"} << false;
    }
    void subscriptionPanel() {
        QFETCH(QString, status);
        QFETCH(int, days);
        QFETCH(bool, en);
        QFETCH(QStringList, lines);
        QFETCH(bool, pink);
        setLocale(en);
        HomeRig rig;
        rig.api.on("GET", kIp, HttpAnswer::json(500, Json::object()));
        // An empty status starts the rig with no stored session, which is how the signed-out row
        // comes about.
        QVERIFY(status.isEmpty() ? rig.start() : rig.start(std::pair{status.toStdString(), days}));
        SideColumn side;
        QCOMPARE(side.subscriptionLines(), lines);
        // The column itself is never shown, so isVisible() would be false for every child.
        // isVisibleTo() asks whether the label would appear with its parent; it is hidden when
        // there are no days to show.
        if (side.daysLabel()->isVisibleTo(&side)) {
            const QColor shown = side.daysLabel()->palette().color(QPalette::WindowText);
            QCOMPARE(shown, theme::color(pink ? theme::kBlush : theme::kText));
        }
        QTest::mouseClick(side.accountLink(), Qt::LeftButton);
        QCOMPARE(AppNav::instance()->current(), NavSection::account);
        // Navigation is shared by all tests and init() does not reset it, so the section is put
        // back here.
        AppNav::instance()->go(NavSection::home);
    }

    // Codes are accepted in either case. One that the table lacks is shown in capitals, "br" as
    // "BR", and a missing code gives an empty text.
    void countryNames() {
        setLocale(false);
        QCOMPARE(SideColumn::countryName(QString("de")), "Германия");
        QCOMPARE(SideColumn::countryName(QString("tr")), "Турция");
        setLocale(true);
        QCOMPARE(SideColumn::countryName(QString("TR")), "Türkiye");
        // The same table as the configurations list: its countries are named here too.
        QCOMPARE(SideColumn::countryName(QString("ch")), "Switzerland");
        QCOMPARE(SideColumn::countryName(QString("br")), "BR");
        QCOMPARE(SideColumn::countryName(std::nullopt), "");
    }

    void serviceMissingShowsTheNotice() {
        setLocale(true);
        HomePage* page = nullptr;
        {
            // Nothing listens at this path, so init() ends without a service and the page has to
            // say so.
            PipeBackend gone(PipeTarget{"/nonexistent.sock", "/x", 0, {}});
            VpnController vpn(&gone);
            run(vpn.init());
            VpnController::setInstance(&vpn);
            // Created on the heap so that it can be deleted before the controller is uninstalled
            // and both go out of scope. The page works with that controller and must not outlive
            // it.
            page = new HomePage(nullptr, kQuickIp);
            page->resize(1200, 900);
            page->show();
            QVERIFY(page->sideColumn()->serviceNotice()->isVisibleTo(page));
            QCOMPARE(page->sideColumn()->serviceNotice()->message(),
                     "The KavroVPN service is not running. Reinstall the app");
            delete page;
            VpnController::setInstance(nullptr);
        }
    }

    // Signed in without configurations: desktop offers only the import; a phone the first run.
    void noConfigurations() {
        setLocale(true);
        HomeRig rig;
        rig.api.on("GET", kIp, HttpAnswer::json(500, Json::object()));
        QVERIFY(rig.start(std::pair{std::string("active"), 12}));
        {
            // The braces end the desktop page before the phone page is created, so only one page
            // at a time follows the controllers.
            HomePage page(nullptr, kQuickIp);
            page.resize(1200, 900);
            page.show();
            QVERIFY(page.noConfigsCard()->isVisible());
            QVERIFY(!page.picker()->isVisible());
            // The account is signed in, so the card keeps its sign-in button hidden and offers the
            // import alone.
            QVERIFY(!page.noConfigsCard()->findChild<KButton*>("no-configs-sign-in")->isVisible());
            QVERIFY(page.noConfigsCard()->findChild<KButton*>("no-configs-import")->isVisible());
        }
        HomePage page(nullptr, kQuickIp);
        page.resize(400, 860);
        page.show();
        QCOMPARE(page.layoutMode(), HomePage::Layout::firstRun);
        auto* notice = page.findChild<KNotice*>("import-issue");
        // The notice exists from the start but stays hidden; setting an issue shows it and
        // clearing the issue hides it again.
        QVERIFY(!notice->isVisible());
        page.setImportIssue(ConfigIssue{"The file is not a configuration.", false});
        QVERIFY(notice->isVisible());
        QCOMPARE(notice->message(), "The file is not a configuration.");
        test::saveRender(&page, "home-phone-first-run-en");
        setLocale(false);
        test::saveRender(&page, "home-phone-first-run-ru");
        page.setImportIssue(std::nullopt);
        QVERIFY(!notice->isVisible());

        // The first configuration arrives: the phone layout with the picker takes over.
        rig.add("127.0.0.1", 0, "Alpha");
        // The same page object changes its layout when the controller reports the new
        // configuration, so this is awaited and not expected at once.
        QTRY_COMPARE(page.layoutMode(), HomePage::Layout::phone);
        QCOMPARE(page.picker()->currentRow()->content().title, "Alpha");
        test::saveRender(&page, "home-phone-off-ru");
    }
};

QTEST_MAIN(TestHomeSide)
#include "tst_home_side.moc"
