#include "app/app_shell.h"
#include "app/kavro_vpn_app.h"
#include "core/app_paths.h"
#include "core/app_settings.h"
#include "core/nav.h"
#include "screens/tst_home_rig.h"
#include "ui/accessibility.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QtTest>

using namespace kavro;
using test::HomeRig;

namespace {

QWidget* focused() {
    return QApplication::focusWidget();
}

// Presses Tab until `wanted` holds for the focused widget; at most one lap of `limit` presses.
bool tabTo(const std::function<bool(QWidget*)>& wanted, int limit = 60) {
    for (int i = 0; i < limit; ++i) {
        QWidget* f = focused();
        if (f && wanted(f))
            return true;
        QTest::keyClick(f ? f : QApplication::activeWindow(), Qt::Key_Tab);
        QTest::qWait(10);
    }
    return focused() && wanted(focused());
}

bool named(QWidget* w, const QString& objectName) {
    return w->objectName() == objectName;
}

void press(Qt::Key key = Qt::Key_Space) {
    QTest::keyClick(focused(), key);
}

} // namespace

class TestKeyboard : public QObject {
    Q_OBJECT
    QTemporaryDir _data;

private slots:
    void initTestCase() {
        AppPaths::initAt(_data.path());
        test::applyTheme();
        QAccessible::setActive(true);
        AppSettings::instance()->resetToDefaults();
        AppSettings::instance()->setLocale(QStringLiteral("en"));
    }

    // From a fresh start with two configurations and no mouse at all: pick the second
    // configuration in the picker, connect, hear it, disconnect, and go to another section.
    void connectsAndDisconnectsWithKeysAlone() {
        HomeRig rig;
        QVERIFY(rig.start());
        rig.add(QStringLiteral("10.0.0.1"), 1, QStringLiteral("Frankfurt"));
        const ConfigMeta second = rig.add(QStringLiteral("10.0.0.2"), 2, QStringLiteral("Oslo"));
        KavroVpnApp app;
        app.resize(1280, 800);
        app.show();
        app.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&app));

        // Pick "Oslo": open the picker from its top row, then choose the row.
        QVERIFY(tabTo([](QWidget* w) { return named(w, QStringLiteral("config-current")); }));
        press();
        const QString row = QStringLiteral("config-") + second.id;
        QVERIFY(tabTo([&](QWidget* w) { return named(w, row); }));
        press(Qt::Key_Return);
        QTRY_COMPARE(rig.vpn.selected()->id, second.id);

        // Connect and disconnect with the round button.
        QVERIFY(tabTo([](QWidget* w) { return named(w, QStringLiteral("connect-button")); }));
        press();
        QTRY_COMPARE_WITH_TIMEOUT(rig.vpn.state().phase, TunnelPhase::on, 10000);
        QCOMPARE(rig.vpn.state().configId, second.id);
        QTRY_COMPARE(a11y::lastAnnouncement(&app), QStringLiteral("Protection is on: Oslo"));
        press(Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(rig.vpn.state().phase, TunnelPhase::off, 10000);
        QTRY_COMPARE(a11y::lastAnnouncement(&app), QStringLiteral("Protection is off"));
        // A language switch carries the held sentence over, quietly.
        AppSettings::instance()->setLocale("ru");
        QCOMPARE(a11y::lastAnnouncement(&app), QStringLiteral("Защита выключена"));
        AppSettings::instance()->setLocale("en");
        QCOMPARE(a11y::lastAnnouncement(&app), QStringLiteral("Protection is off"));

        // Switch to Configs through the sidebar.
        QVERIFY(tabTo([](QWidget* w) {
            auto* entry = qobject_cast<SidebarEntry*>(w);
            return entry && entry->section() == NavSection::configs;
        }));
        press();
        QCOMPARE(AppNav::instance()->current(), NavSection::configs);
        QVERIFY(a11y::isSelected(focused()));
        AppNav::instance()->go(NavSection::home);
    }

    // On every section, Tab runs through each control exactly once, the sidebar first, each
    // shows a focus ring, and Shift+Tab goes back.
    void tabVisitsEveryControlOnceWithARing() {
        HomeRig rig;
        QVERIFY(rig.start(std::pair<std::string, int>("active", 20)));
        rig.add(QStringLiteral("10.0.0.1"), 1, QStringLiteral("Frankfurt"));
        KavroVpnApp app;
        app.resize(1280, 800);
        app.show();
        app.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&app));
        for (NavSection section : kAllSections) {
            AppNav::instance()->go(section);
            QTest::qWait(400);
            auto* start = app.findChildren<SidebarEntry*>().value(0);
            QVERIFY(start);
            start->clearFocus(); // focus the window gave shows no ring; Tab's does
            start->setFocus(Qt::TabFocusReason);
            QList<QWidget*> visited;
            for (int i = 0; i < 200; ++i) {
                QWidget* f = focused();
                QVERIFY(f);
                if (!visited.isEmpty() && f == visited.front())
                    break; // one full lap
                QVERIFY2(!visited.contains(f), qPrintable(f->objectName()));
                visited << f;
                // A ring shows: the control looks different with the keyboard's focus.
                const QImage ringed = f->grab().toImage();
                f->clearFocus();
                const QImage plain = f->grab().toImage();
                f->setFocus(Qt::TabFocusReason);
                QVERIFY2(ringed != plain,
                         qPrintable(QStringLiteral("no ring on %1 %2")
                                        .arg(f->metaObject()->className(), f->objectName())));
                QTest::keyClick(f, Qt::Key_Tab);
            }
            // The sidebar comes first, and every section's own controls follow it.
            QVERIFY(visited.size() > int(std::size(kAllSections)));
            for (int i = 0; i < int(std::size(kAllSections)); ++i)
                QVERIFY(qobject_cast<SidebarEntry*>(visited[i]));
            // Shift+Tab walks back the same way.
            QTest::keyClick(focused(), Qt::Key_Backtab);
            QCOMPARE(focused(), visited.back());
        }
        AppNav::instance()->go(NavSection::home);
    }

    // An open dialog or sheet keeps the keyboard: Tab and Shift+Tab go round its own controls,
    // Space cannot reach the sidebar behind it, Escape still closes it, and focus goes back to
    // the card that opened it.
    void modalKeepsTheKeyboard_data() {
        QTest::addColumn<int>("width");
        QTest::newRow("dialog") << 1280;
        QTest::newRow("sheet") << 600;
    }
    void modalKeepsTheKeyboard() {
        QFETCH(int, width);
        HomeRig rig;
        QVERIFY(rig.start());
        // On loopback, so the Configs section's ping is answered before the rig goes.
        const ConfigMeta meta = rig.add(QStringLiteral("127.0.0.1"), 1, QStringLiteral("Home"));
        KavroVpnApp app;
        app.resize(width, 800);
        app.show();
        app.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&app));
        AppNav::instance()->go(NavSection::configs);
        QVERIFY(tabTo([](QWidget* w) { return w->inherits("kavro::ConfigCard"); }));
        QWidget* card = focused();
        press();
        QWidget* barrier = nullptr;
        QTRY_VERIFY((barrier = app.findChild<QWidget*>(QStringLiteral("k-dialog-barrier"))));
        QTRY_VERIFY(barrier->isAncestorOf(focused()) || focused() == barrier);
        QSet<QWidget*> inside;
        for (Qt::Key key : {Qt::Key_Tab, Qt::Key_Backtab}) {
            for (int i = 0; i < 30; ++i) {
                press(key);
                QVERIFY2(barrier->isAncestorOf(focused()),
                         qPrintable(focused() ? focused()->objectName() : QString("none")));
                inside << focused();
            }
        }
        QVERIFY(inside.size() >= 3); // the pencil, Check, Delete, Close at least go round
        QCOMPARE(AppNav::instance()->current(), NavSection::configs);
        // A control behind that takes focus by itself is refused it.
        card->setFocus(Qt::OtherFocusReason);
        QVERIFY(barrier->isAncestorOf(focused()) || focused() == barrier);
        press(Qt::Key_Escape);
        QTRY_VERIFY(!app.findChild<QWidget*>(QStringLiteral("k-dialog-barrier")));
        QCOMPARE(focused(), card);
        QTRY_VERIFY_WITH_TIMEOUT(rig.vpn.pings().contains(meta.id), 10000);
        AppNav::instance()->go(NavSection::home);
    }
};

QTEST_MAIN(TestKeyboard)
#include "tst_keyboard.moc"
