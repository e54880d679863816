/*
 * Opens the details dialog from a configuration card and checks what it shows and does: stored
 * values, the server check, renaming, deleting, and layout with very long names. A HomeRig
 * supplies the VPN controller, the configuration backend and a scripted account server;
 * ConfigsPage runs on top of them. Account configurations are put straight into the backend, so
 * rig.vpn.reload() has to run before the page is built for it to list them. Changes are checked on
 * the widgets and again in the backend, since a dialog could show a change that was never stored.
 */
#include "core/nav.h"
#include "screens/configs/config_card.h"
#include "screens/configs/config_details.h"
#include "screens/configs/config_text.h"
#include "screens/configs/detail_row.h"
#include "screens/home/config_picker.h"
#include "screens/home/home_page.h"
#include "tst_configs_rig.h"
#include "ui/k_text_field.h"

#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

using namespace kavro;
using namespace std::chrono_literals;
using test::HomeRig;
using test::run;

namespace {

// Opens the card's details by a click on the card, as a user would.
ConfigDetails* openDetails(ConfigsPage& page, const QString& id) {
    ConfigCard* card = page.card(id);
    if (!card)
        return nullptr;
    card->click();
    // The result is null if there is no such card, no dialog, or a dialog of another class, so
    // callers must check it before use.
    return qobject_cast<ConfigDetails*>(test::openDialog(&page, "config-details"));
}

// Rows are found by their visible label, so this works just while the interface is in English. The
// "<no row>" result makes a missing row stand out from one with an empty value.
QString row(ConfigDetails* details, const char* label) {
    for (DetailRow* r : details->findChildren<DetailRow*>())
        if (r->label() == QLatin1String(label))
            return r->value();
    return "<no row>";
}

void confirm(QWidget* window) {
    QWidget* ok = nullptr;
    // The confirmation is created some time after the click that asks for it, so its button is
    // polled for instead of being looked up once.
    QVERIFY(QTest::qWaitFor([&] {
        ok = window->findChild<QWidget*>("k-confirm-ok");
        return ok != nullptr;
    }));
    // The button exists before the dialog has finished appearing; the pause lets that end before
    // the click.
    QTest::qWait(260);
    qobject_cast<QAbstractButton*>(ok)->click();
}

// The time is in UTC, so the text ends in "Z" and means the same moment in any zone of the test
// machine.
QString isoIn(qint64 seconds) {
    return QDateTime::currentDateTimeUtc().addSecs(seconds).toString(Qt::ISODate);
}

} // namespace

class TestConfigDetails : public QObject {
    Q_OBJECT
    QTemporaryDir _home;

private slots:
    void initTestCase() {
        AppPaths::initAt(_home.path());
        test::applyTheme();
    }

    void init() {
        // The reset comes first, because it would undo the language set on the next line. row()
        // and the English texts below depend on that language.
        AppSettings::instance()->resetToDefaults();
        AppSettings::instance()->setLocale("en");
        // The current section is process-wide as well, so it is set again before every test row.
        AppNav::instance()->go(NavSection::configs);
    }

    // Cards show state, ping and expiry; the details show the stored values, rename and check.
    void cardsAndDetails() {
        HomeRig rig;
        QVERIFY(rig.start(std::make_pair(std::string("active"), 20)));
        // Three kinds of configuration: one that answers on this machine, one whose server stays
        // silent, and one that belongs to the account and expires soon.
        const ConfigMeta alpha = rig.add("127.0.0.1", 0, "Alpha");
        const ConfigMeta silent = rig.add(test::kSilent, 1, "Silent");
        // The expiry lies 2 days, 1 hour and 10 minutes ahead. Part of a day counts as a whole
        // one, so the card says 3 days, and the extra 70 minutes keep a slow run from slipping
        // under two full days.
        const ConfigMeta desk = test::installAccount(
            rig.backend,
            test::accountConfig("r-1", "Desk", isoIn(2 * 86400 + 3600 + 600).toStdString()));
        run(rig.vpn.reload());
        ConfigsPage page;
        page.resize(1280, 800);
        page.show();
        QTRY_COMPARE(page.cards().size(), 3);
        run(rig.vpn.connect(alpha.id));
        QTRY_VERIFY(page.card(alpha.id)->content().active);
        QTRY_VERIFY(page.card(alpha.id)->content().hasPing); // pings refreshed on entry
        ConfigCard* deskCard = page.card(desk.id);
        QCOMPARE(deskCard->placeLine() + " / " + deskCard->warning().value_or("<none>"),
                 "Germany · until " + shortDate(*desk.expiresAt) + " / Expires in 3 days");
        // The renew button belongs to the account configuration that is about to expire. Alpha has
        // no expiry, so its accessor returns null and not a hidden button.
        QVERIFY(deskCard->renewButton() && !deskCard->renewButton()->isHidden());
        QVERIFY(!page.card(alpha.id)->renewButton());
        QCOMPARE(page.card(alpha.id)->placeLine(), "127.0.0.1 · no expiry");
        QCOMPARE(page.card(alpha.id)->statusText(), "Connected");
        QVERIFY(page.card(alpha.id)->accessibleName().startsWith("Alpha, WireGuard, 127.0.0.1"));
        test::saveRender(&page, "configs-cards-en");
        AppSettings::instance()->setLocale("ru");
        // The open card has to take on the new language at once, without the page being rebuilt by
        // the test.
        QCOMPARE(page.card(alpha.id)->statusText(), "Подключено");
        test::saveRender(&page, "configs-cards-ru");
        page.resize(420, 900);
        // Lets the narrow layout settle before the picture is taken.
        QTest::qWait(100);
        test::saveRender(&page, "configs-cards-phone-ru");
        AppSettings::instance()->setLocale("en");
        test::saveRender(&page, "configs-cards-phone-en");
        page.resize(1280, 800);

        ConfigDetails* details = openDetails(page, desk.id);
        QVERIFY(details);
        QCOMPARE(row(details, "Country"), "Germany, Berlin");
        // Every row fits: the dialog needs no scrolling to show its values.
        auto* scroll = page.findChild<QWidget*>("k-dialog-panel")->findChild<QScrollArea*>();
        QTRY_VERIFY(!scroll->verticalScrollBar()->isVisible());
        QCOMPARE(row(details, "Source"), "Kavro ID account");
        QCOMPARE(row(details, "Server"), "127.0.0.1:51820");
        // A dash stands here until the user runs the check; the card's own ping is not copied into
        // this row.
        QCOMPARE(row(details, "Server response"), "—");
        test::saveRender(&page, "configs-details-en");
        test::clickNamed(details, "details-close");
        // The old dialog must be gone before the next one opens, or a search by type or name could
        // return the wrong one.
        QTRY_VERIFY(!page.findChild<ConfigDetails*>());

        details = openDetails(page, silent.id);
        QVERIFY(details);
        QCOMPARE(row(details, "Source"), "Imported");
        QCOMPARE(row(details, "Country"), "—");
        // A silent server: the check reads "no response" without touching the shared pings.
        const PingResults before = rig.vpn.pings();
        test::clickNamed(details, "details-check");
        QCOMPARE(row(details, "Server response"), "Checking…");
        // A silent server ends the check by running out of time, so this wait is longer than the
        // usual five seconds.
        QTRY_VERIFY_WITH_TIMEOUT(!details->checking(), 10000);
        QCOMPARE(row(details, "Server response"), "no response");
        QCOMPARE(rig.vpn.pings(), before);

        // Rename: blank does nothing, 64 characters at most, Enter saves.
        test::clickNamed(details, "details-rename");
        QVERIFY(details->editing());
        auto* field = details->findChild<KTextField*>("details-rename-field");
        QCOMPARE(field->text(), "Silent");
        field->setText("   ");
        test::clickNamed(details, "details-save");
        QVERIFY(details->editing());
        // Index 1 is the second configuration added. Reading it back shows that the blank name was
        // not stored, beyond the field staying open.
        QCOMPARE(run(rig.backend.list()).at(1).name, "Silent");
        field->setText("");
        // insert() acts like typing and obeys the field's length limit: of the 70 letters 64
        // remain. The field is emptied first so that the old name does not use up part of the
        // limit.
        field->lineEdit()->insert(QString(70, 'r'));
        QCOMPARE(field->text().size(), 64);
        // A name the service refuses says why, keeps editing, and goes once a rename works.
        field->setText(QStringLiteral("bad\u202Ename"));
        // U+202E is an invisible character that reverses text direction. The field accepts it and
        // the service refuses it, so the error arrives later and has to be waited for.
        QTest::keyClick(field->lineEdit(), Qt::Key_Return);
        auto* error = details->findChild<QLabel*>("details-error");
        QTRY_VERIFY(error->isVisible());
        QCOMPARE(error->text(),
                 "This name cannot be used: up to 64 characters, no control characters");
        QVERIFY(details->editing());
        field->setText("Quiet one");
        QTest::keyClick(field->lineEdit(), Qt::Key_Return);
        // Editing ends once the rename has gone through. The card is waited for separately below,
        // because it changes with the refreshed list and not with the dialog.
        QTRY_VERIFY(!details->editing());
        QCOMPARE(details->findChild<QLabel*>("details-name")->text(), "Quiet one");
        QVERIFY(!error->isVisible());
        QCOMPARE(run(rig.backend.list()).at(1).name, "Quiet one");
        QTRY_COMPARE(page.card(silent.id)->content().meta.name, "Quiet one");
        test::clickNamed(details, "details-close");
    }

    // The longest names, in the widest letters of both languages: the name ends in an ellipsis
    // and every row and button stays inside the dialog (desktop) or the sheet (phone).
    void longNamesStayInside_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("width");
        // 1280 gives the desktop dialog and 380 the phone sheet. "W" and U+0429 are among the
        // widest letters of their alphabets, repeated up to the limit of 64; the third name has
        // spaces, where a label could try to wrap.
        for (int width : {1280, 380}) {
            const QString w = QString::number(width);
            QTest::newRow(qPrintable("latin " + w)) << QString(64, QLatin1Char('W')) << width;
            QTest::newRow(qPrintable("cyrillic " + w)) << QString(64, QChar(0x0429)) << width;
            QTest::newRow(qPrintable("words " + w))
                << QStringLiteral("Мой домашний сервер в Амстердаме для работы и учёбы №1 WWWW")
                << width;
        }
    }
    void longNamesStayInside() {
        QFETCH(QString, name);
        QFETCH(int, width);
        HomeRig rig;
        QVERIFY(rig.start());
        const ConfigMeta meta = rig.add("127.0.0.1", 0, name);
        // If the backend had shortened the name, the checks below would pass without testing the
        // longest case.
        QCOMPARE(meta.name, name);
        ConfigsPage page;
        page.resize(width, 800);
        page.show();
        QTRY_COMPARE(page.cards().size(), 1);
        ConfigDetails* details = openDetails(page, meta.id);
        QVERIFY(details);
        auto* panel = page.findChild<QWidget*>("k-dialog-panel");
        QVERIFY(panel);
        // The panel's rectangle is in its own coordinates, so each widget's position is mapped to
        // the panel before the two are compared.
        const QRect inside = panel->rect();
        auto* shown = details->findChild<QLabel*>("details-name");
        QCOMPARE(shown->text(), name); // whole for screen readers; painted with an ellipsis
        // The full name must be wider than its label; otherwise nothing would need shortening and
        // the test would prove little.
        QVERIFY(shown->width() < shown->fontMetrics().horizontalAdvance(name));
        for (const char* control : {"details-name", "details-rename", "details-check",
                                    "details-delete", "details-close"}) {
            auto* widget = details->findChild<QWidget*>(control);
            QVERIFY2(widget, control);
            const QRect at(widget->mapTo(panel, QPoint(0, 0)), widget->size());
            // The message gives position and sizes, so a failure on another machine's fonts can be
            // understood from the log.
            QVERIFY2(inside.contains(at), qPrintable(QString("%1 at %2,%3 %4x%5 outside %6x%7")
                                                         .arg(control)
                                                         .arg(at.x())
                                                         .arg(at.y())
                                                         .arg(at.width())
                                                         .arg(at.height())
                                                         .arg(inside.width())
                                                         .arg(inside.height())));
        }
        for (DetailRow* r : details->findChildren<DetailRow*>()) {
            const QRect at(r->mapTo(panel, QPoint(0, 0)), r->size());
            // Rows are checked at the right edge, the side where a long value would push them out.
            QVERIFY2(at.right() <= inside.right(), qPrintable(r->label()));
        }
        // Delete is a text button in the error colour with a bin, tall enough to tap.
        auto* remove = details->findChild<KButton*>("details-delete");
        QCOMPARE(remove->kind(), KButtonKind::dangerText);
        QCOMPARE(remove->kicon(), std::optional<Icon>(Icon::trash));
        QVERIFY(remove->height() >= 44);
        test::saveRender(&page, QString("configs-details-long-%1").arg(width));
        test::clickNamed(details, "details-close");
        QTRY_VERIFY(!page.findChild<ConfigDetails*>());

        // The card and the home screen's picker row keep inside the window too.
        const auto within = [](QWidget* w, QWidget* frame) {
            // mapTo() needs frame to be an ancestor of w. The whole rectangle has to fit, so a
            // widget that is partly cut off fails.
            const QRect at(w->mapTo(frame, QPoint(0, 0)), w->size());
            return frame->rect().contains(at);
        };
        QVERIFY(within(page.cards().front(), &page));
        HomePage home;
        home.resize(width, 800);
        home.show();
        QVERIFY(QTest::qWaitForWindowExposed(&home));
        // The picker and its current row may not exist right after the window is shown, so both
        // are waited for before the click.
        QTRY_VERIFY(home.picker() && home.picker()->currentRow());
        QTest::mouseClick(home.picker()->currentRow(), Qt::LeftButton);
        // The picker opens in place on desktops and as a sheet on phones.
        QWidget* rows = nullptr;
        if (width < 720)
            QTRY_VERIFY((rows = home.findChild<ConfigSheet*>()));
        else
            QTRY_VERIFY(home.pickerOpen() && (rows = home.picker()));
        ConfigRow* row = nullptr;
        // The row is searched for by the configuration's id, and again on every retry, as it is
        // created when the picker opens and can exist before it is visible.
        QTRY_VERIFY((row = rows->findChild<ConfigRow*>("config-" + meta.id)) && row->isVisible());
        // Once the sheet has slid in (slower under the sanitizers).
        QTRY_VERIFY_WITH_TIMEOUT(within(row, &home), 5000);
        QVERIFY(within(home.picker()->currentRow(), &home));
        test::saveRender(&home, QString("home-picker-long-%1").arg(width));
    }

    // Deleting the running configuration disconnects first; an account one is revoked.
    void deleteImportedAndAccount() {
        HomeRig rig;
        QVERIFY(rig.start(std::make_pair(std::string("active"), 20)));
        const ConfigMeta alpha = rig.add("127.0.0.1", 0, "Alpha");
        const ConfigMeta desk =
            test::installAccount(rig.backend, test::accountConfig("r-1", "Desk"));
        run(rig.vpn.reload());
        // 204 with no body is the server's way of saying that the configuration was revoked.
        rig.api.on("DELETE", "/api/v1/configs/r-1", test::HttpAnswer{204, {}, {}});
        rig.api.on("GET", "/api/v1/app/sync",
                   test::HttpAnswer::json(200, test::accountSync(Json::array())));
        run(rig.vpn.connect(alpha.id));
        // The tunnel has to be up before the deletion, or the later "off" would prove nothing
        // about disconnecting.
        QTRY_COMPARE(rig.vpn.state().phase, TunnelPhase::on);
        ConfigsPage page;
        page.resize(1280, 800);
        page.show();
        QTRY_COMPARE(page.cards().size(), 2);

        QList<TunnelPhase> phases;
        // Collects the phase at each change, so the test can tell that "off" was also announced to
        // listeners and not just reached. Using the page as context ends the connection when the
        // page is destroyed.
        connect(&rig.vpn, &VpnController::changed, &page, [&] { phases << rig.vpn.state().phase; });
        ConfigDetails* details = openDetails(page, alpha.id);
        QVERIFY(details);
        test::clickNamed(details, "details-delete");
        auto* panel = page.findChild<QWidget*>("k-dialog-panel", Qt::FindChildrenRecursively);
        QVERIFY(panel);
        confirm(&page);
        QTRY_VERIFY(!page.findChild<ConfigDetails*>());
        // Deleting Alpha must leave the account configuration in place.
        QCOMPARE(test::storedNames(rig.backend), QStringList{"Desk"});
        QCOMPARE(rig.vpn.state().phase, TunnelPhase::off);
        QVERIFY(phases.contains(TunnelPhase::off));
        QTRY_COMPARE(page.cards().size(), 1);

        details = openDetails(page, desk.id);
        QVERIFY(details);
        test::clickNamed(details, "details-delete");
        confirm(&page);
        // An account configuration goes from the account server first, then from the service.
        QTRY_VERIFY_WITH_TIMEOUT(!page.findChild<ConfigDetails*>(), 15000);
        // One request means that the revocation was sent once and not repeated; the imported
        // configuration has no part in it.
        QCOMPARE(rig.api.requestsTo("/api/v1/configs/r-1").size(), 1);
        QCOMPARE(test::storedNames(rig.backend), QStringList());
        QTRY_VERIFY(page.emptyState()->isVisible());
    }

    // A refused confirmation changes nothing; a revocation that cannot reach the server says so
    // and keeps the details open.
    void deleteRefusedOrFailing() {
        HomeRig rig;
        QVERIFY(rig.start(std::make_pair(std::string("active"), 20)));
        const ConfigMeta desk =
            test::installAccount(rig.backend, test::accountConfig("r-2", "Desk"));
        run(rig.vpn.reload());
        ConfigsPage page;
        page.resize(1280, 800);
        page.show();
        ConfigDetails* details = openDetails(page, desk.id);
        QVERIFY(details);
        test::clickNamed(details, "details-delete");
        QVERIFY(QTest::qWaitFor([&] { return page.findChild<QWidget*>("k-confirm-cancel"); }));
        QTest::qWait(260);
        test::clickNamed(&page, "k-confirm-cancel");
        QTRY_VERIFY(!page.findChild<QWidget*>("k-confirm-cancel"));
        // After a refusal the dialog must be usable again, with nothing removed from the backend.
        QVERIFY(!details->busy());
        QCOMPARE(test::storedNames(rig.backend), QStringList{"Desk"});

        rig.api.close(); // the account server is gone: a network failure
        test::clickNamed(details, "details-delete");
        confirm(&page);
        // The attempt has to fail on the network before the line appears, which can take longer
        // than the default wait.
        QTRY_VERIFY_WITH_TIMEOUT(details->errorLine().has_value(), 10000);
        QCOMPARE(*details->errorLine(),
                 "No connection to the server. Check your internet and try again");
        QVERIFY(!details->busy());
        QVERIFY(details->findChild<QWidget*>("details-delete")->isEnabled());
        // The server is asked first, so a failed revocation leaves the stored configuration alone,
        // and the enabled button lets the user try again.
        QCOMPARE(test::storedNames(rig.backend), QStringList{"Desk"});
        test::saveRender(&page, "configs-details-error-en");

        // Removed elsewhere while open: only a blank space remains.
        run(rig.backend.remove(desk.id));
        // The dialog itself stays open when its configuration disappears, so the details pointer
        // can still be read here.
        QTRY_VERIFY(!details->present());
        QCOMPARE(details->height(), 80);
    }
};

// As the test class is declared in this .cpp file, its moc output is included right after the main
// function.
QTEST_MAIN(TestConfigDetails)
#include "tst_config_details.moc"
