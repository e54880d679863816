#include "app/app_shell.h"
#include "app/kavro_vpn_app.h"
#include "core/app_paths.h"
#include "core/app_settings.h"
#include "core/nav.h"
#include "screens/tst_home_rig.h"
#include "ui/accessibility.h"
#include "ui/controls.h"
#include "ui/k_chip.h"

#include <QAccessible>
#include <QSet>
#include <QVBoxLayout>
#include <QtTest>

using namespace kavro;
using test::HomeRig;

namespace {

// Roles a person acts on; each must carry a name a screen reader can say.
const QSet<QAccessible::Role> kInteractive = {
    QAccessible::Button,         QAccessible::PushButton, QAccessible::CheckBox,
    QAccessible::RadioButton,    QAccessible::ComboBox,   QAccessible::EditableText,
    QAccessible::PageTab,        QAccessible::Link,       QAccessible::Slider,
    QAccessible::SpinBox,        QAccessible::MenuItem,   QAccessible::ButtonMenu,
    QAccessible::ButtonDropDown, QAccessible::ListItem};

QString describe(QAccessibleInterface* a) {
    QObject* o = a->object();
    return QStringLiteral("%1 \"%2\" (role %3, name \"%4\")")
        .arg(o ? QString::fromLatin1(o->metaObject()->className()) : QStringLiteral("?"),
             o ? o->objectName() : QString())
        .arg(int(a->role()))
        .arg(a->text(QAccessible::Name));
}

// Walks the visible accessibility tree under `root` and lists every element a person can act
// on or reach with Tab that lacks a name or an interactive role.
void walk(QAccessibleInterface* a, QStringList& faults, QStringList& names) {
    if (!a || !a->isValid() || a->state().invisible)
        return;
    const auto* w = qobject_cast<QWidget*>(a->object());
    const bool tabStop = w && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) &&
                         !w->inherits("QAbstractScrollArea");
    const bool interactive = kInteractive.contains(a->role());
    if (interactive || tabStop) {
        const QString name = a->text(QAccessible::Name).trimmed();
        if (name.isEmpty())
            faults << QStringLiteral("no name: ") + describe(a);
        else
            names << name;
        if (!interactive)
            faults << QStringLiteral("no interactive role: ") + describe(a);
    }
    for (int i = 0; i < a->childCount(); ++i)
        walk(a->child(i), faults, names);
}

QAccessibleInterface* face(QObject* o) {
    return QAccessible::queryAccessibleInterface(o);
}

bool hasCyrillic(const QString& s) {
    for (QChar c : s)
        if (c.script() == QChar::Script_Cyrillic)
            return true;
    return false;
}

} // namespace

class TestAccessibility : public QObject {
    Q_OBJECT
    QTemporaryDir _data;

private slots:
    void initTestCase() {
        AppPaths::initAt(_data.path());
        test::applyTheme();
        QAccessible::setActive(true);
    }

    // The kit's painted controls say what they are and what state they are in, and their
    // action does what a click does.
    void kitControlsSayRoleAndState() {
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        int presses = 0;
        auto* button = new KButton(QStringLiteral("Save"), [&] { ++presses; });
        auto* icon = new KIconButton(
            Icon::close, [] {}, QStringLiteral("Close"));
        auto* toggle = new KToggle(true, [](bool) {});
        auto* segmented = new KSegmented({{"ru", "RU"}, {"en", "EN"}}, QStringLiteral("en"));
        auto* chip = new KChoiceChip(QStringLiteral("Any"), true);
        for (QWidget* w : {static_cast<QWidget*>(button), static_cast<QWidget*>(icon),
                           static_cast<QWidget*>(toggle), static_cast<QWidget*>(segmented),
                           static_cast<QWidget*>(chip)})
            layout->addWidget(w);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QCOMPARE(face(button)->role(), QAccessible::Button);
        QCOMPARE(face(button)->text(QAccessible::Name), QStringLiteral("Save"));
        auto* action = face(button)->actionInterface();
        QVERIFY(action);
        action->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(presses, 1);
        button->setBusy(true);
        QVERIFY(face(button)->state().busy);
        button->setBusy(false);
        QVERIFY(!face(button)->state().busy);

        QCOMPARE(face(icon)->text(QAccessible::Name), QStringLiteral("Close")); // its tooltip
        QCOMPARE(face(toggle)->role(), QAccessible::CheckBox);
        QVERIFY(face(toggle)->state().checked);
        toggle->setBusy(true);
        QVERIFY(face(toggle)->state().busy);
        QVERIFY(face(toggle)->state().disabled);
        QCOMPARE(face(segmented->segment(1))->role(), QAccessible::RadioButton);
        QVERIFY(face(segmented->segment(1))->state().checked);
        QVERIFY(!face(segmented->segment(0))->state().checked);
        QVERIFY(face(chip)->state().selected);
        chip->setSelected(false);
        QVERIFY(face(chip)->state().selectable);
        QVERIFY(!face(chip)->state().selected);
    }

    // Announcements reach readers as a notification element that appears with the text
    // (errors as an alert); it takes neither focus nor clicks.
    void announcementsAppearAsNotifications() {
        QWidget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        a11y::announce(&window, QStringLiteral("Protection is on"));
        auto* announcer = window.findChild<QWidget*>(QStringLiteral("kavro-announcer"));
        QVERIFY(announcer);
        QVERIFY(announcer->isVisible());
        QCOMPARE(face(announcer)->role(), QAccessible::Notification);
        QCOMPARE(face(announcer)->text(QAccessible::Name), QStringLiteral("Protection is on"));
        a11y::announce(&window, QStringLiteral("No connection"), true);
        QCOMPARE(face(announcer)->role(), QAccessible::AlertMessage);
        QCOMPARE(a11y::lastAnnouncement(&window), QStringLiteral("No connection"));
        QCOMPARE(announcer->focusPolicy(), Qt::NoFocus);
        QVERIFY(announcer->testAttribute(Qt::WA_TransparentForMouseEvents));
        QCOMPARE(window.findChildren<QWidget*>(QStringLiteral("kavro-announcer")).size(), 1);
    }

    // Every screen of the window, in both languages, signed in and signed out, with one
    // configuration stored: nothing a person can act on is nameless or roleless, and the
    // names follow the language.
    void everyScreenNamesItsControls_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<int>("width");
        QTest::newRow("ru, signed in") << "ru" << true << 1280;
        QTest::newRow("en, signed in") << "en" << true << 1280;
        QTest::newRow("en, signed out") << "en" << false << 1280;
        QTest::newRow("ru, phone") << "ru" << false << 400;
    }
    void everyScreenNamesItsControls() {
        QFETCH(QString, locale);
        QFETCH(bool, signedIn);
        QFETCH(int, width);
        AppSettings::instance()->resetToDefaults();
        AppSettings::instance()->setLocale(locale);
        HomeRig rig;
        QVERIFY(rig.start(signedIn ? std::optional(std::pair<std::string, int>("active", 20))
                                   : std::nullopt));
        rig.add(QStringLiteral("10.0.0.1"), 1, QStringLiteral("Frankfurt"));
        KavroVpnApp app;
        app.resize(width, 800);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        for (NavSection section : kAllSections) {
            AppNav::instance()->go(section);
            QTest::qWait(400); // let the section's entrance and first data settle
            QStringList faults, names;
            walk(QAccessible::queryAccessibleInterface(&app), faults, names);
            const QString where = QStringLiteral("section %1: ").arg(int(section));
            QVERIFY2(faults.isEmpty(), qPrintable(where + faults.join(QStringLiteral("\n"))));
            QVERIFY2(!names.isEmpty(), qPrintable(where + QStringLiteral("nothing to act on")));
            // Names are said in the chosen language: English ones carry no Cyrillic
            // (configuration names, brand words and each language's own name aside).
            for (const QString& name : names) {
                if (name.contains(QStringLiteral("Frankfurt")) ||
                    name.contains(QStringLiteral("Kavro")) || name == QStringLiteral("Русский"))
                    continue;
                if (locale == QStringLiteral("en"))
                    QVERIFY2(!hasCyrillic(name), qPrintable(where + name));
            }
        }
        AppNav::instance()->go(NavSection::home);
    }
};

QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
