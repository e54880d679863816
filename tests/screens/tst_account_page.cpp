/*
 * Drives the account page against an AccountWorld, which supplies the account controller, a
 * configuration backend and scripted answers for the account server and identity provider. The
 * first cases call the text helpers directly. The others start a world, build a Screen around the
 * page, act on widgets found by object name, and compare the result with the controller's state or
 * the requests the server recorded. There the world is started before the Screen is built, so the
 * page opens on a known session. Language and URL opener are process-wide, so they are reset
 * around every test row.
 */
#include "account/account_texts.h"
#include "core/app_paths.h"
#include "core/app_settings.h"
#include "desktop/links.h"
#include "screens/account/account_page.h"
#include "screens/account/subscription_card.h"
#include "support/account_world.h"
#include "tst_home_rig.h"
#include "ui/controls.h"
#include "ui/m_button.h"

#include <QAccessible>
#include <QBoxLayout>
#include <QLabel>
#include <QSignalSpy>
#include <QtTest>

using namespace kavro;
using namespace std::chrono_literals;
using test::AccountWorld;
using test::HttpAnswer;

namespace {

// Scripted answers and recorded requests are both looked up by these paths, so they must match
// exactly what the app asks for.
const QByteArray kSync = "/api/v1/app/sync";
const QByteArray kSession = "/api/v1/app/session";

// A window of the given width holding the page, as the shell would.
struct Screen {
    // The window owns the page through Qt parenting, so the raw page pointer is valid for as long
    // as the Screen lives and must not be deleted.
    QWidget window;
    AccountPage* page;
    explicit Screen(int width) {
        // The width picks the layout under test: 400 gives the phone layout and 1100 the desktop
        // one. The zero margins below hand that whole width to the page.
        window.resize(width, 900);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        page = new AccountPage(&window);
        layout->addWidget(page);
        window.show();
        // The tests click, move focus and grab pixels, all of which need a window that is really
        // on screen.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }
    template <typename T = QWidget>
    T* find(const char* name) const {
        // The lookup starts again from view() on each call because the page rebuilds its view; a
        // pointer kept across a rebuild could dangle. The result is null when there is no view or
        // no widget with both this name and this type.
        return page->view() ? page->view()->findChild<T*>(QLatin1String(name)) : nullptr;
    }
    // A missing label reads as a null string, which compares equal to an empty one. An expected ""
    // therefore holds whether the label is absent or blank.
    QString text(const char* name) const {
        auto* label = find<QLabel>(name);
        return label ? label->text() : QString();
    }
    QAbstractButton* button(const char* name) const { return find<QAbstractButton>(name); }
    // The name may belong to either button class, so both are tried. A button that does not exist
    // also reads as not busy, so a false result alone does not prove it is there.
    bool busy(const char* name) const {
        if (auto* k = find<KButton>(name))
            return k->isBusy();
        if (auto* m = find<MButton>(name))
            return m->isBusy();
        return false;
    }
};

// Body of the answer to POST kSession: a token and the default test user. The subscription is not
// part of it and arrives with the kSync answer.
Json sessionAnswer() {
    return Json{{"token", "tok-new"}, {"user", test::accountUser()}};
}

} // namespace

// QtTest pairs each slot with its _data slot: the test runs once per row of the table, with init()
// before and cleanup() after every row.
class TestAccountPage : public QObject {
    Q_OBJECT
    QTemporaryDir _home;

    // Tests that never call this expect Russian texts, so they depend on resetToDefaults() leaving
    // that language selected.
    void setLocale(bool en) { AppSettings::instance()->setLocale(en ? "en" : "ru"); }

private slots:
    void initTestCase() {
        // Runs once, ahead of the first init(), so the paths already point into the temporary
        // directory when the settings are first touched by a test. The directory is a member, so
        // it lasts for the whole run.
        AppPaths::initAt(_home.path());
        test::applyTheme();
    }
    // The settings object outlives a single row; without the reset an English row would hand its
    // language to the next one.
    void init() { AppSettings::instance()->resetToDefaults(); }
    // One test installs an opener that captures a local list by reference. Dropping it here, even
    // after a failed check, keeps it from being called once that list is gone.
    void cleanup() { setUrlOpener({}); }

    // --- texts ---

    void errorTexts_data() {
        // Both sides are optional: an empty code means no error happened, and an empty text means
        // that no line is to be shown.
        QTest::addColumn<std::optional<QString>>("code");
        QTest::addColumn<bool>("en");
        QTest::addColumn<std::optional<QString>>("text");
        using T = std::optional<QString>;
        QTest::newRow("none") << T() << true << T();
        // A cancelled sign-in is an error code for the controller, yet it has no text: the user
        // ended it on purpose and needs no message.
        QTest::newRow("cancelled") << T("cancelled") << false << T();
        QTest::newRow("network ru") << T("network") << false << T("Нет связи с сервером");
        QTest::newRow("network en") << T("network") << true << T("No connection to the server");
        QTest::newRow("revoked ru")
            << T("session_revoked") << false << T("Сессия завершена, войдите снова");
        QTest::newRow("revoked en")
            << T("session_revoked") << true << T("Your session has ended, please sign in again");
        // "http_500" and "state" have no wording of their own, so these two rows cover the general
        // sentence that such codes fall back to.
        QTest::newRow("other ru") << T("http_500") << false
                                  << T("Не удалось выполнить действие. Повторите попытку");
        QTest::newRow("other en") << T("state") << true
                                  << T("Something went wrong. Please try again");
        QTest::newRow("insecure en")
            << T("insecure_address") << true
            << T("An unencrypted server address (http://) was refused: https:// is needed");
    }
    void errorTexts() {
        QFETCH(std::optional<QString>, code);
        QFETCH(bool, en);
        QFETCH(std::optional<QString>, text);
        setLocale(en);
        QCOMPARE(accountErrorText(code), text);
    }

    void daysAndDates_data() {
        QTest::addColumn<int>("days");
        QTest::addColumn<QString>("ru");
        QTest::addColumn<QString>("en");
        // Russian picks the noun form by the last digits: 1 and 21 take "день", 3 takes "дня", 0
        // takes "дней". 12 guards the exception, as its last digit 2 alone would give "дня".
        // English needs the singular just for 1.
        QTest::newRow("21") << 21 << "Осталось 21 день"
                            << "21 days left";
        QTest::newRow("1") << 1 << "Осталось 1 день"
                           << "1 day left";
        QTest::newRow("12") << 12 << "Осталось 12 дней"
                            << "12 days left";
        QTest::newRow("3") << 3 << "Осталось 3 дня"
                           << "3 days left";
        QTest::newRow("0") << 0 << "Осталось 0 дней"
                           << "0 days left";
    }
    void daysAndDates() {
        QFETCH(int, days);
        QFETCH(QString, ru);
        QFETCH(QString, en);
        // The same call is made before and after the language switch, so the text has to be worked
        // out at call time and not cached.
        QCOMPARE(daysLeftText(days), ru);
        setLocale(true);
        QCOMPARE(daysLeftText(days), en);
    }

    void dateInItsOwnZone_data() {
        QTest::addColumn<QString>("iso");
        QTest::addColumn<QString>("shown");
        // The expected day is the one written in the timestamp's own offset. 00:30 at +03:00 is
        // 21:30 UTC on 4 January but must show the 5th; 22:00 at -05:00 is already 1 January 2027
        // in UTC but must show 31.12.2026.
        QTest::newRow("utc late evening") << "2026-01-05T23:30:00Z"
                                          << "05.01.2026";
        QTest::newRow("moscow just after midnight") << "2026-01-05T00:30:00+03:00"
                                                    << "05.01.2026";
        QTest::newRow("behind utc") << "2026-12-31T22:00:00-05:00"
                                    << "31.12.2026";
    }
    void dateInItsOwnZone() {
        QFETCH(QString, iso);
        QFETCH(QString, shown);
        // Going through fromJson() brings the parser into the check: if it converted the time to
        // UTC or to the machine's zone, the original day would be lost before formatting.
        SubscriptionInfo s = SubscriptionInfo::fromJson(
            Json{{"status", "active"}, {"expiresAt", iso.toStdString()}});
        QCOMPARE(accountDateText(*s.expiresAt), shown);
    }

    // --- signed in ---

    void subscriptionCard_data() {
        QTest::addColumn<int>("days");
        QTest::addColumn<bool>("en");
        QTest::addColumn<bool>("phone");
        QTest::addColumn<QString>("daysText");
        QTest::addColumn<bool>("pink");
        // The expected fill is days / 30, capped at 1: 21 gives 0.7, 12 gives 0.4, and 45 would
        // give 1.5 but stays at 1.0. Pink is expected at 1 and 3 days and not at 12 or more.
        QTest::addColumn<qreal>("fill");
        QTest::newRow("21 ru desktop")
            << 21 << false << false << "Осталось 21 день" << false << 0.7;
        QTest::newRow("21 en phone") << 21 << true << true << "21 days left" << false << 0.7;
        QTest::newRow("1 ru phone") << 1 << false << true << "Осталось 1 день" << true << 1 / 30.0;
        QTest::newRow("1 en desktop") << 1 << true << false << "1 day left" << true << 1 / 30.0;
        QTest::newRow("12 ru phone") << 12 << false << true << "Осталось 12 дней" << false << 0.4;
        QTest::newRow("3 en phone") << 3 << true << true << "3 days left" << true << 0.1;
        QTest::newRow("3 ru desktop") << 3 << false << false << "Осталось 3 дня" << true << 0.1;
        QTest::newRow("45 phone full") << 45 << true << true << "45 days left" << false << 1.0;
        QTest::newRow("45 desktop full")
            << 45 << false << false << "Осталось 45 дней" << false << 1.0;
    }
    void subscriptionCard() {
        QFETCH(int, days);
        QFETCH(bool, en);
        QFETCH(bool, phone);
        QFETCH(QString, daysText);
        QFETCH(bool, pink);
        QFETCH(qreal, fill);
        setLocale(en);
        AccountWorld world;
        QVERIFY(world.start(test::accountPayload(test::activeSubscription(days))));
        Screen screen(phone ? 400 : 1100);
        SubscriptionCard* card = screen.page->card();
        QVERIFY(card);
        QCOMPARE(card->title(), QStringLiteral("Pro"));
        QCOMPARE(card->daysText(), daysText);
        QCOMPARE(card->daysColor(), QColor::fromRgba(pink ? 0xFFF0B7C6 : 0xFFF5E6EA));
        // The date is the same in every row while the day count runs from 1 to 45, so the card has
        // to take the count from the subscription data and not derive it from this date.
        QCOMPARE(card->validUntilText(), en ? QStringLiteral("Valid until 05.01.2026")
                                            : QStringLiteral("Действует до 05.01.2026"));
        QCOMPARE(card->button()->text(),
                 en ? QStringLiteral("Renew on the website") : QStringLiteral("Продлить на сайте"));
        QCOMPARE(card->button()->fullWidth(), phone);
        if (phone) {
            // The two layouts exclude each other: a phone card has a ring and a null bar, a
            // desktop card the reverse.
            QVERIFY(!card->bar());
            QVERIFY(card->ring());
            // A tolerance is used because fractions such as 1/30 have no exact binary value.
            QVERIFY(qAbs(card->ring()->fraction() - fill) < 1e-9);
            // The arc starts at the top of the ring, in pink when the month is nearly over.
            const QImage ring = card->ring()->grab().toImage();
            // grab() returns device pixels, so the offset of 5 is scaled by the pixel ratio: on a
            // display with ratio 2 the sample is taken at row 10. The image width is already in
            // device pixels and needs no scaling.
            const QColor top = ring.pixelColor(ring.width() / 2, 5 * ring.devicePixelRatio());
            QCOMPARE(top, QColor::fromRgba(pink ? 0xFFF0B7C6 : 0xFFE0587E));
        } else {
            QVERIFY(!card->ring());
            QVERIFY(card->bar());
            QVERIFY(qAbs(card->bar()->value() - fill) < 1e-9);
        }
    }

    void inactiveAndMissingSubscription() {
        setLocale(true);
        {
            // The inner block destroys this world and its screen before the second pair is built,
            // so the two sessions do not overlap.
            AccountWorld world;
            QVERIFY(world.start(test::accountPayload(Json{{"status", "pending"}})));
            Screen screen(1100);
            QVERIFY(screen.page->card());
            // A subscription that exists but is not active still gets a card: no day count, and a
            // button that offers to get one instead of renewing.
            QCOMPARE(screen.page->card()->title(), QStringLiteral("Subscription is not active"));
            QCOMPARE(screen.page->card()->daysText(), QString());
            QCOMPARE(screen.page->card()->button()->text(), QStringLiteral("Get on the website"));
            // The card's button goes to the account's web cabinet.
            QList<QUrl> opened;
            // Records the address instead of starting a real browser; the list must outlive the
            // click below.
            setUrlOpener([&](const QUrl& u) {
                opened << u;
                return true;
            });
            QTest::mouseClick(screen.page->card()->button(), Qt::LeftButton);
            // Comparing the whole list also proves that one click opens one address.
            QCOMPARE(opened, QList<QUrl>{QUrl(world.api.url() + "/dashboard")});
        }
        AccountWorld world;
        // A null subscription differs from a pending one: there is no card at all, while the
        // signed-in view and the slot count remain.
        QVERIFY(world.start(test::accountPayload(nullptr)));
        Screen screen(1100);
        QVERIFY(screen.page->signedInView());
        QVERIFY(!screen.page->card());
        // The widget tree is searched as well, so a card that page->card() no longer reports but
        // that is still on screen would be caught.
        QVERIFY(!screen.page->view()->findChild<SubscriptionCard*>());
        QCOMPARE(screen.text("account-slots"), QStringLiteral("2 of 5"));
    }

    void nameAndEmail_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("email");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("second");
        QTest::newRow("both") << QByteArray("Ann") << QByteArray("ann@example.org") << "Ann"
                              << "ann@example.org";
        // When the name is itself the e-mail, the second line stays empty so the address is not
        // shown twice. With neither value, the product name "Kavro ID" takes the place of the
        // name.
        QTest::newRow("name is the e-mail")
            << QByteArray("ann@example.org") << QByteArray("ann@example.org") << "ann@example.org"
            << "";
        QTest::newRow("only e-mail")
            << QByteArray() << QByteArray("ann@example.org") << "ann@example.org"
            << "";
        QTest::newRow("neither") << QByteArray() << QByteArray() << "Kavro ID"
                                 << "";
    }
    void nameAndEmail() {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, email);
        QFETCH(QString, shown);
        QFETCH(QString, second);
        AccountWorld world;
        // A null QByteArray has to be turned into nullptr by hand, because its constData() points
        // to an empty string; without the test the user would have a blank name and not a missing
        // one.
        QVERIFY(world.start(test::accountPayload(
            nullptr, test::accountUser(name.isNull() ? nullptr : name.constData(),
                                       email.isNull() ? nullptr : email.constData()))));
        Screen screen(1100);
        QCOMPARE(screen.text("account-name"), shown);
        QCOMPARE(screen.text("account-email"), second);
        QCOMPARE(screen.text("account-slots"), QStringLiteral("2 из 5"));
        auto* avatar = screen.page->view()->findChild<KAvatar*>();
        QVERIFY(avatar);
        QCOMPARE(avatar->accessibleName(), shown);
    }

    void syncShowsTheControllersFlag() {
        AccountWorld world;
        QVERIFY(world.start(test::accountPayload(test::activeSubscription(12))));
        Screen screen(1100);
        HttpAnswer slow = HttpAnswer::json(500, Json::object());
        // The 400 ms delay holds the request open, so the checks straight after the click see the
        // page in mid-sync.
        slow.headDelayMs = 400;
        world.api.on("GET", kSync, slow);
        QTest::mouseClick(screen.button("account-sync"), Qt::LeftButton);
        QVERIFY(world.account->syncing());
        QVERIFY(screen.busy("account-sync"));
        QVERIFY(!screen.button("account-sync")->isEnabled());
        // A running sync blocks its own button but must not keep the user from signing out.
        QVERIFY(screen.button("account-signout")->isEnabled());
        QTRY_VERIFY(!world.account->syncing());
        QVERIFY(!screen.busy("account-sync"));
        auto* notice = screen.find<KNotice>("account-error");
        // The server's 500 has no wording of its own, so the notice carries the general sentence,
        // as in the "http_500" row of errorTexts.
        QVERIFY(notice);
        QCOMPARE(notice->message(),
                 QStringLiteral("Не удалось выполнить действие. Повторите попытку"));
        QCOMPARE(notice->tone(), KBadgeTone::danger);
    }

    void signOutAsksFirst_data() {
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<bool>("phone");
        QTest::newRow("refused, desktop") << false << false;
        QTest::newRow("refused, phone") << false << true;
        QTest::newRow("confirmed, desktop") << true << false;
    }
    void signOutAsksFirst() {
        QFETCH(bool, confirm);
        QFETCH(bool, phone);
        AccountWorld world;
        QVERIFY(world.start(test::accountPayload(test::activeSubscription(12))));
        // Gives sign-out something to remove: the backend must still list one configuration after
        // a refusal and none after a confirmation.
        world.install("r-1");
        Screen screen(phone ? 400 : 1100);
        QTest::mouseClick(screen.button("account-signout"), Qt::LeftButton);
        QWidget* panel = nullptr;
        // The dialog appears some time after the click, so the lookup and its assignment are
        // repeated until a panel is found.
        QTRY_VERIFY((panel = screen.window.findChild<QWidget*>("k-dialog-panel")));
        QTest::qWait(300); // the entry transition
        auto* answer = panel->findChild<KButton*>(confirm ? "k-confirm-ok" : "k-confirm-cancel");
        QVERIFY(answer);
        QCOMPARE(panel->findChild<KButton*>("k-confirm-ok")->text(), QStringLiteral("Выйти"));
        QTest::mouseClick(answer, Qt::LeftButton);
        if (!confirm) {
            QTRY_VERIFY(!screen.window.findChild<QWidget*>("k-dialog-barrier"));
            // The checks below expect that nothing happened. This pause gives a wrongly started
            // sign-out time to change the status or reach the server first.
            QTest::qWait(100);
            QCOMPARE(world.account->status(), AccountStatus::signedIn);
            QVERIFY(world.api.requestsTo(kSession).isEmpty());
            QCOMPARE(test::run(world.backend.list()).size(), 1);
            QVERIFY(screen.page->signedInView());
            QVERIFY(!screen.page->busy());
            return;
        }
        QTRY_COMPARE(world.account->status(), AccountStatus::signedOut);
        // The controller's status can change before the page has finished its own action, so the
        // end of busy is waited for separately.
        QTRY_VERIFY(!screen.page->busy());
        QVERIFY(!screen.page->signedInView());
        // Confirming sends a single request to the session path and clears the installed
        // configuration from the backend.
        QCOMPARE(world.api.requestsTo(kSession).size(), 1);
        QVERIFY(test::run(world.backend.list()).isEmpty());
        QVERIFY(!screen.find<KNotice>("account-error"));
    }

    // --- signed out ---

    // The whole sign-in from this screen: the test's browser follows the address the app
    // opens, the identity provider sends it back, the account server makes the session.
    void signInFromTheScreen_data() {
        QTest::addColumn<bool>("phone");
        QTest::newRow("desktop") << false;
        QTest::newRow("phone") << true;
    }
    void signInFromTheScreen() {
        QFETCH(bool, phone);
        AccountWorld world;
        // Holds the test's browser back after the app has opened the address, which leaves time to
        // check the busy state; browse() then lets the sign-in go on.
        world.browseAtOnce = false;
        QVERIFY(world.start());
        // Both answers are needed: the session request yields the token and user, and the sync
        // that follows yields the subscription for the card.
        world.api.on("POST", kSession, HttpAnswer::json(200, sessionAnswer()));
        world.api.on("GET", kSync,
                     HttpAnswer::json(200, test::accountPayload(test::activeSubscription(21))));
        Screen screen(phone ? 400 : 1100);
        QVERIFY(!screen.page->signedInView());
        QVERIFY(screen.button("account-signin")->isEnabled());
        QCOMPARE(screen.button("account-signin")->text(), QStringLiteral("Войти через Kavro ID"));

        QTest::mouseClick(screen.button("account-signin"), Qt::LeftButton);
        // The opened address marks the point where the app is waiting for the browser, so the busy
        // checks below have a steady state to look at.
        QTRY_COMPARE(world.opened.size(), 1);
        QVERIFY(screen.page->busy());
        QVERIFY(screen.busy("account-signin"));
        QVERIFY(!screen.button("account-signin")->isEnabled());
        world.browse();

        QTRY_VERIFY(screen.page->signedInView());
        QTRY_VERIFY(!screen.page->busy());
        QCOMPARE(world.account->status(), AccountStatus::signedIn);
        // The card is waited for on its own, since its data comes with the sync and may arrive
        // after the signed-in view.
        QTRY_VERIFY(screen.page->card());
        QCOMPARE(screen.page->card()->daysText(), QStringLiteral("Осталось 21 день"));
        QCOMPARE(screen.text("account-name"), QStringLiteral("Ann"));
        const test::HttpRequest session = world.api.requestsTo(kSession).at(0);
        // The token issued by the identity provider must reach the account server unchanged.
        QCOMPARE(session.json()["idToken"], "id.tok.en");
    }

    // A sign-in started elsewhere (the import panel) disables the button here too; one that
    // ends cancelled leaves no error line.
    void signInStartedElsewhere() {
        AccountWorld world;
        world.browseAtOnce = false;
        QVERIFY(world.start());
        Screen screen(1100);
        auto signing = world.account->signIn();
        QTRY_COMPARE(world.opened.size(), 1);
        // page->busy() covers actions begun on this page, so it stays false here. The button also
        // follows the controller, which is why it is busy and disabled all the same.
        QVERIFY(!screen.page->busy());
        QVERIFY(screen.busy("account-signin"));
        QVERIFY(!screen.button("account-signin")->isEnabled());
        // The user declines at the identity provider.
        world.idp.on("GET", "/oidc/auth", [](const test::HttpRequest& r) {
            QUrlQuery q = r.query();
            // The redirect repeats the state value from the request so the app can match the
            // answer to its own sign-in. The return address is fully decoded because it is used as
            // a plain URL, and the state is encoded again for the query.
            return HttpAnswer::redirect(
                q.queryItemValue("redirect_uri", QUrl::FullyDecoded).toUtf8() +
                "?error=access_denied&state=" + QUrl::toPercentEncoding(q.queryItemValue("state")));
        });
        world.browse();
        // Waits for the sign-in started above to finish, so the error and the button are checked
        // in their final state.
        test::run(std::move(signing));
        QCOMPARE(world.account->error(), std::optional<QString>("cancelled"));
        QVERIFY(!screen.find<KNotice>("account-error"));
        QVERIFY(screen.button("account-signin")->isEnabled());
        QVERIFY(!screen.busy("account-signin"));
    }

    void networkFailureShowsTheLine() {
        setLocale(true);
        AccountWorld world;
        QVERIFY(world.start());
        world.api.close(); // the account server is gone
        Screen screen(1100);
        QTest::mouseClick(screen.button("account-signin"), Qt::LeftButton);
        QTRY_COMPARE(world.account->error(), std::optional<QString>("network"));
        // The error code is set first and the notice may be drawn later, so each gets its own
        // wait.
        QTRY_VERIFY(screen.find<KNotice>("account-error"));
        QCOMPARE(screen.find<KNotice>("account-error")->message(),
                 QStringLiteral("No connection to the server"));
        // Switching the language redraws the line at once.
        setLocale(false);
        // The controller holds a code and not a sentence, which is what lets the same failure be
        // worded again in the other language.
        QCOMPARE(screen.find<KNotice>("account-error")->message(),
                 QStringLiteral("Нет связи с сервером"));
        QCOMPARE(screen.text("account-heading"), QStringLiteral("Войдите через Kavro ID"));
    }

    // --- keyboard and screen readers ---

    void keyboardReachesEveryControl() {
        setLocale(true);
        AccountWorld world;
        QVERIFY(world.start(test::accountPayload(test::activeSubscription(12))));
        Screen screen(1100);
        QWidget* first = screen.page->card()->button();
        first->setFocus(Qt::TabFocusReason);
        QStringList order;
        // Each pass notes the focused widget and then presses Tab, so the list holds the stops in
        // order, starting with the card's button. Every stop must also present itself to screen
        // readers as a focused button with a name.
        for (int i = 0; i < 3; ++i) {
            QWidget* f = QApplication::focusWidget();
            QVERIFY(f);
            order << f->objectName();
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(f);
            QVERIFY(a);
            QCOMPARE(a->role(), QAccessible::Button);
            QVERIFY(!a->text(QAccessible::Name).isEmpty());
            QVERIFY(a->state().focused);
            QTest::keyClick(f, Qt::Key_Tab);
        }
        QCOMPARE(order, QStringList({"account-cabinet", "account-sync", "account-signout"}));
        // Enter on the focused Sync runs it; the rebuilt screen keeps the focus on it.
        HttpAnswer slow = HttpAnswer::json(200, test::accountPayload(test::activeSubscription(12)));
        // The delay keeps the sync running long enough for syncing() to be seen as true right
        // after the key press.
        slow.headDelayMs = 200;
        world.api.on("GET", kSync, slow);
        screen.button("account-sync")->setFocus(Qt::TabFocusReason);
        QTest::keyClick(screen.button("account-sync"), Qt::Key_Return);
        QVERIFY(world.account->syncing());
        QTRY_VERIFY(!world.account->syncing());
        // The button is looked up again on every retry, because the sync may have replaced the
        // widget that had the focus.
        QTRY_COMPARE(QApplication::focusWidget(), screen.button("account-sync"));
        const QImage shot = screen.button("account-sync")->grab().toImage();
        // Samples the middle of the top edge, one logical pixel down, where the focus ring is
        // drawn.
        QCOMPARE(shot.pixelColor(shot.width() / 2, 1 * shot.devicePixelRatio()),
                 QColor::fromRgba(0xFFF0B7C6)); // the focus ring
    }

    // --- pictures for people ---

    void renders_data() {
        // The three flags give eight rows with names such as "in-phone-ru"; the same parts are
        // used for the picture's file name.
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("phone");
        QTest::addColumn<bool>("en");
        for (bool in : {false, true})
            for (bool phone : {false, true})
                for (bool en : {false, true})
                    QTest::addRow("%s-%s-%s", in ? "in" : "out", phone ? "phone" : "desktop",
                                  en ? "en" : "ru")
                        << in << phone << en;
    }
    void renders() {
        QFETCH(bool, signedIn);
        QFETCH(bool, phone);
        QFETCH(bool, en);
        setLocale(en);
        AccountWorld world;
        // Without a payload the world starts signed out. Signed in, the phone gets 3 days and the
        // desktop 21, so the pictures show both the pink and the normal state of the card.
        QVERIFY(world.start(
            signedIn ? std::optional(test::accountPayload(test::activeSubscription(phone ? 3 : 21)))
                     : std::nullopt));
        Screen screen(phone ? 400 : 1100);
        screen.window.resize(phone ? 400 : 1100, phone ? 860 : 760);
        test::saveRender(&screen.window, QStringLiteral("account-%1-%2-%3")
                                             .arg(signedIn ? "in" : "out",
                                                  phone ? "phone" : "desktop", en ? "en" : "ru"));
        // The pictures are not compared with anything; what is checked is that 400 gives the phone
        // layout and 1100 does not.
        QCOMPARE(screen.page->phoneLayout(), phone);
    }
};

// The test class is declared in a .cpp file, so the code moc generates for it has to be included
// here at the end.
QTEST_MAIN(TestAccountPage)
#include "tst_account_page.moc"
