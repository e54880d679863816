#include "core/nav.h"
#include "core/qt_translations.h"
#include "screens/configs/config_card.h"
#include "screens/configs/detail_row.h"
#include "screens/configs/import_dialogs.h"
#include "screens/home/home_page.h"
#include "tst_configs_rig.h"
#include "ui/adaptive_page.h"
#include "ui/k_chip.h"
#include "ui/k_text_field.h"
#include "ui/m_button.h"

#include <QClipboard>
#include <QComboBox>
#include <QDropEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QtTest>
#include <qcoro/qcorotimer.h>

using namespace kavro;
using namespace std::chrono_literals;
using test::HomeRig;
using test::run;

namespace {

// The panel's drop area, found as a user's tools would: by its name.
QWidget* dropZoneOf(const QWidget* panel) {
    return panel->findChild<QWidget*>(QStringLiteral("drop-zone"));
}

// The scripts issue in English (the tests run in English).
QString scriptsEn() {
    AppSettings::instance()->setLocale("en");
    return scriptsIssue().message;
}

// Drops the files on the zone as a file manager would: enter, move, drop.
void dropFiles(QWidget* zone, const QStringList& paths) {
    QMimeData data;
    QList<QUrl> urls;
    for (const QString& p : paths)
        urls << QUrl::fromLocalFile(p);
    data.setUrls(urls);
    const QPoint at = zone->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(zone, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(zone, &move);
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(zone, &drop);
}

QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    test::writeAll(path, bytes);
    return path;
}

// A valid configuration padded with comment lines to exactly `size` bytes.
QByteArray paddedConf(qsizetype size) {
    QByteArray bytes = test::confBytes("127.0.0.1", 1);
    QByteArray line = "# " + QByteArray(60, 'x') + "\n";
    while (bytes.size() + line.size() <= size)
        bytes += line;
    if (bytes.size() < size)
        bytes += "#" + QByteArray(size - bytes.size() - 1, 'y');
    return bytes;
}

// The test's answer to the file dialog: `chosen` after `delay`; the title it was given goes to
// `asked`, when there is one.
FileChooser chooserOf(QString chosen, std::chrono::milliseconds delay, QString* asked = nullptr) {
    return [chosen, delay, asked](QWidget*, QString title) -> QCoro::Task<std::optional<QString>> {
        if (asked)
            *asked = title;
        if (delay.count() > 0)
            co_await QCoro::sleepFor(delay);
        co_return chosen;
    };
}

} // namespace

class TestConfigsImport : public QObject {
    Q_OBJECT
    QTemporaryDir _home;

private slots:
    void initTestCase() {
        AppPaths::initAt(_home.path());
        test::applyTheme();
    }

    void init() {
        AppSettings::instance()->resetToDefaults();
        AppSettings::instance()->setLocale("en");
        AppNav::instance()->go(NavSection::configs);
        QGuiApplication::clipboard()->clear();
    }

    void cleanup() {
        setFileChooser({});
        setQrScanner({});
        setHostNameSource({});
    }

    // A file by the dialog, a drop of two files and a pasted key each land in the service and
    // show as cards.
    void importsByDialogDropAndPaste() {
        HomeRig rig;
        QVERIFY(rig.start());
        QTemporaryDir dir;
        const QString home = writeFile(dir, "Home.CONF", test::confBytes("127.0.0.1", 0));
        const QString first = writeFile(dir, "first.conf", test::confBytes("127.0.0.2", 1));
        const QString second = writeFile(dir, "second.conf", test::confBytes("127.0.0.3", 2));
        ConfigsPage page;
        page.resize(1280, 800);
        page.show();
        QTRY_VERIFY(page.sideBeside());
        QVERIFY(page.emptyState()->isVisible());
        test::saveRender(&page, "configs-empty-en");
        AppSettings::instance()->setLocale("ru");
        test::saveRender(&page, "configs-empty-ru");
        AppSettings::instance()->setLocale("en");

        QString asked;
        setFileChooser(chooserOf(home, 0ms, &asked));
        test::clickNamed(&page, "import-file");
        QTRY_COMPARE(page.cards().size(), 1);
        QTRY_VERIFY(page.findChild<QWidget*>("k-toast"));
        QCOMPARE(page.cards().front()->content().meta.name, "Home");
        QCOMPARE(test::storedNames(rig.backend), QStringList{"Home"});
        QCOMPARE(asked, "Choose a .conf file");

        dropFiles(dropZoneOf(page.importPanel()), {first, second});
        QTRY_COMPARE(test::storedNames(rig.backend), (QStringList{"Home", "first"}));
        QVERIFY(!page.importPanel()->dragHover());

        QGuiApplication::clipboard()->setText(
            "   " + QString::fromLatin1(test::vpnKey(test::confBytes("127.0.0.4", 2)))
                        .replace("vpn://", "VPN://"));
        test::clickNamed(&page, "import-paste");
        QWidget* preview = test::openDialog(&page, "preview-dialog");
        QVERIFY(preview);
        QStringList rows;
        for (DetailRow* row : preview->findChildren<DetailRow*>())
            rows << row->label() + "=" + row->value();
        QCOMPARE(rows, (QStringList{"Protocol=WireGuard", "Server=127.0.0.4:51820",
                                    "Network address=10.8.0.4/32"}));
        preview->findChild<KTextField*>("preview-name")->setText("  Pasted  ");
        test::clickNamed(preview, "preview-add");
        QTRY_COMPARE(test::storedNames(rig.backend), (QStringList{"Home", "first", "Pasted"}));
        QTRY_COMPARE(page.cards().size(), 3);
        QVERIFY(!page.issue());
        // The key itself reached the service, not the text inside it.
        QCOMPARE(run(rig.backend.list()).back().endpoint, "127.0.0.4:51820");
    }

    // What a chosen or dropped file must be before it is read.
    void fileRules_data() {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("issue"); // empty: imported under the name below
        QTest::addColumn<QString>("name");
        const QString tooLarge =
            QStringLiteral("This does not look like a config: the file is too large or not text");
        QTest::newRow("not .conf") << "notes.txt" << test::confBytes("127.0.0.1", 0)
                                   << "Choose a configuration file with the .conf extension"
                                   << "";
        QTest::newRow("capital extension") << "CONFIG.CONF" << test::confBytes("127.0.0.1", 0) << ""
                                           << "CONFIG";
        QTest::newRow("exactly 256 KiB") << "big.conf" << paddedConf(262144) << ""
                                         << "big";
        QTest::newRow("one byte more") << "big.conf" << paddedConf(262145) << tooLarge << "";
        QTest::newRow("not UTF-8") << "bin.conf" << test::confBytes("127.0.0.1", 0) + "# \xC3\x28\n"
                                   << tooLarge << "";
        QTest::newRow("script hook")
            << "hook.conf"
            << test::confBytes("127.0.0.1", 0).replace("[Peer]", "PostUp = touch /tmp/x\n[Peer]")
            << scriptsEn() << "";
        QTest::newRow("missing file") << "" << QByteArray() << "Could not read the file"
                                      << "";
        // The service takes names of up to 64 characters; a longer file name is cut.
        const QString longName =
            QStringLiteral("office-vpn-frankfurt-") + QString(60, QChar(0x0436));
        QTest::newRow("name over the limit")
            << longName + ".conf" << test::confBytes("127.0.0.1", 0) << "" << longName.left(64);
    }
    void fileRules() {
        QFETCH(QString, fileName);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, issue);
        QFETCH(QString, name);
        HomeRig rig;
        QVERIFY(rig.start());
        QTemporaryDir dir;
        const QString path =
            fileName.isEmpty() ? dir.filePath("gone.conf") : writeFile(dir, fileName, bytes);
        ConfigsPage page;
        page.resize(1280, 800);
        page.show();
        dropFiles(dropZoneOf(page.importPanel()), {path});
        QTRY_VERIFY(!page.importPanel()->busyTag());
        if (issue.isEmpty()) {
            QCOMPARE(test::issueText(page), std::nullopt);
            QCOMPARE(test::storedNames(rig.backend), QStringList{name});
        } else {
            QCOMPARE(test::issueText(page), issue);
            QVERIFY(!page.issue()->needsAccount);
            QVERIFY(page.notice()->isVisible());
            QCOMPARE(test::storedNames(rig.backend), QStringList());
        }
    }

    // What the clipboard must hold; the scripts check comes before any preview.
    void pasteRules_data() {
        QTest::addColumn<QString>("clipboard");
        QTest::addColumn<QString>("issue");
        QTest::newRow("empty") << "  \n "
                               << "The clipboard is empty. Copy a vpn:// key and try again";
        QTest::newRow("lower-case header")
            << test::confFor("127.0.0.1", 0).replace("[Interface]", "[interface]")
            << "The clipboard has no vpn:// key or config text";
        QTest::newRow("script hook")
            << test::confFor("127.0.0.1", 0).replace("[Peer]", "PreDown = rm -rf /\n[Peer]")
            << scriptsEn();
        QTest::newRow("hook inside a key")
            << QString::fromLatin1(test::vpnKey(
                   test::confBytes("127.0.0.1", 0).replace("[Peer]", "PostDown = x\n[Peer]")))
            << scriptsEn();
        QTest::newRow("damaged key") << "vpn://@@@"
                                     << "";
    }
    void pasteRules() {
        QFETCH(QString, clipboard);
        QFETCH(QString, issue);
        HomeRig rig;
        QVERIFY(rig.start());
        ConfigsPage page;
        page.resize(1280, 800);
        page.show();
        QGuiApplication::clipboard()->setText(clipboard);
        test::clickNamed(&page, "import-paste");
        QTRY_VERIFY(!page.importPanel()->busyTag());
        QVERIFY(page.issue());
        if (!issue.isEmpty())
            QCOMPARE(page.issue()->message, issue);
        QVERIFY(!page.findChild<QWidget*>("preview-dialog"));
        QCOMPARE(test::storedNames(rig.backend), QStringList());
    }

    // Cancelling stores nothing and says nothing; an emptied name lets the service choose one.
    void previewCancelAndEmptyName() {
        HomeRig rig;
        QVERIFY(rig.start());
        ConfigsPage page;
        page.resize(1280, 800);
        page.show();
        QGuiApplication::clipboard()->setText(test::confFor("127.0.0.1", 0));
        test::clickNamed(&page, "import-paste");
        QWidget* preview = test::openDialog(&page, "preview-dialog");
        QVERIFY(preview);
        QVERIFY(qobject_cast<KButton*>(page.importPanel()->button("paste"))->isBusy());
        test::clickNamed(preview, "preview-cancel");
        QTRY_VERIFY(!page.importPanel()->busyTag());
        QTRY_VERIFY(!page.findChild<QWidget*>("preview-dialog"));
        QCOMPARE(page.issue(), std::nullopt);
        QCOMPARE(test::storedNames(rig.backend), QStringList());

        test::clickNamed(&page, "import-paste");
        preview = test::openDialog(&page, "preview-dialog");
        QVERIFY(preview);
        auto* name = preview->findChild<KTextField*>("preview-name");
        name->lineEdit()->insert(QString(100, 'n'));
        QCOMPARE(name->text().size(), 64);
        name->setText("   ");
        test::clickNamed(preview, "preview-add");
        QTRY_COMPARE(run(rig.backend.list()).size(), 1);
        QVERIFY(!run(rig.backend.list()).front().name.trimmed().isEmpty());
    }

    // One action at a time: while the file dialog is open every button is off, only its own
    // shows busy, and a drop does nothing. The next action takes the old issue away.
    void oneActionAtATime() {
        HomeRig rig;
        QVERIFY(rig.start());
        QTemporaryDir dir;
        const QString path = writeFile(dir, "slow.conf", test::confBytes("127.0.0.1", 0));
        const QString dropped = writeFile(dir, "dropped.conf", test::confBytes("127.0.0.2", 1));
        ConfigsPage page;
        page.resize(1280, 800);
        page.show();
        page.setIssue(ConfigIssue{"old", false});
        setFileChooser(chooserOf(path, 400ms));
        ImportPanel* panel = page.importPanel();
        test::clickNamed(&page, "import-file");
        QCOMPARE(panel->busyTag(), std::optional<QString>("file"));
        QCOMPARE(page.issue(), std::nullopt);
        for (const char* tag : {"file", "paste", "qr", "id"}) {
            auto* b = qobject_cast<KButton*>(panel->button(tag));
            QVERIFY(!b->isEnabled());
            QCOMPARE(b->isBusy(), QByteArray(tag) == "file");
        }
        dropFiles(dropZoneOf(panel), {dropped});
        QCOMPARE(panel->busyTag(), std::optional<QString>("file"));
        QTRY_VERIFY(!panel->busyTag());
        QTRY_COMPARE(test::storedNames(rig.backend), QStringList{"slow"});
        for (const char* tag : {"file", "paste", "qr", "id"})
            QVERIFY(panel->button(tag)->isEnabled());
    }

    void screenQr_data() {
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("issue"); // empty: goes to the preview
        QTest::newRow("a key with spaces around")
            << std::optional<QString>(
                   "  " + QString::fromLatin1(test::vpnKey(test::confBytes("127.0.0.1", 0))) + " ")
            << ""
            << "";
        QTest::newRow("not a config") << std::optional<QString>("https://example.org") << ""
                                      << "A QR code was found, but it is not a VPN config";
        QTest::newRow("nothing found") << std::optional<QString>() << "not_found"
                                       << "No QR code found on screen. Show it fully in the "
                                          "visible area and try again";
        QTest::newRow("no capture") << std::optional<QString>() << "unsupported"
                                    << "Screen capture needs an X11 session";
    }
    void screenQr() {
        QFETCH(std::optional<QString>, text);
        QFETCH(QString, reason);
        QFETCH(QString, issue);
        HomeRig rig;
        QVERIFY(rig.start());
        ConfigsPage page;
        page.resize(1280, 800);
        page.show();
        ScreenQrResult scan{text, std::nullopt};
        if (!reason.isEmpty())
            scan.reason = reason;
        setQrScanner([scan]() -> QCoro::Task<ScreenQrResult> { co_return scan; });
        test::clickNamed(&page, "import-qr");
        if (issue.isEmpty()) {
            QWidget* preview = test::openDialog(&page, "preview-dialog");
            QVERIFY(preview);
            test::clickNamed(preview, "preview-add");
            QTRY_COMPARE(run(rig.backend.list()).size(), 1);
        } else {
            QTRY_VERIFY(!page.importPanel()->busyTag());
            QCOMPARE(test::issueText(page), issue);
        }
    }

    // A new account configuration through the dialog; a refused one still reloads the list
    // and offers the account cabinet.
    void accountConfiguration() {
        HomeRig rig;
        QVERIFY(rig.start(std::make_pair(std::string("active"), 20)));
        setHostNameSource([] { return std::optional<QString>(QString(80, 'h')); });
        // The account lists the new configuration once it has been created.
        test::LoopbackServer* api = &rig.api;
        rig.api.on("GET", "/api/v1/app/sync", [api](const test::HttpRequest&) {
            const bool created = !api->requestsTo("/api/v1/configs").isEmpty();
            return test::HttpAnswer::json(
                200, test::accountSync(created ? Json::array({test::accountConfig("r-1", "Desk")})
                                               : Json::array()));
        });
        rig.api.on(
            "GET", "/api/v1/countries",
            test::HttpAnswer::json(200, Json::array({Json{{"code", "DE"}, {"available", true}},
                                                     Json{{"code", "fr"}, {"available", false}},
                                                     Json{{"code", "zz"}, {"available", true}}})));
        rig.api.on("POST", "/api/v1/configs", test::HttpAnswer::json(201, Json{{"id", "r-1"}}));
        ConfigsPage page;
        page.resize(1280, 800);
        page.show();
        QTRY_COMPARE(page.frame()->subtitle(), "1 of 5 devices in your account");
        test::clickNamed(&page, "import-kavro-id");
        QWidget* dialog = test::openDialog(&page, "new-config-dialog");
        QVERIFY(dialog);
        auto* name = dialog->findChild<KTextField*>("new-config-name");
        QCOMPARE(name->text(), QString(64, 'h'));
        QStringList chips;
        for (KChoiceChip* chip : dialog->findChildren<KChoiceChip*>())
            chips << chip->objectName() + (chip->isSelected() ? "*" : "");
        QCOMPARE(chips, (QStringList{"country-*", "country-DE", "country-zz"}));
        test::clickNamed(dialog, "country-DE");
        QVERIFY(dialog->findChild<KChoiceChip*>("country-DE")->isSelected());
        name->setText("   ");
        test::clickNamed(dialog, "new-config-create");
        QVERIFY(dialog->isVisible()); // a blank name does nothing
        name->setText(" Desk ");
        test::clickNamed(dialog, "new-config-create");
        QTRY_COMPARE(test::storedNames(rig.backend), QStringList{"Desk"});
        QTRY_VERIFY(!page.importPanel()->busyTag());
        const Json sent = rig.api.requestsTo("/api/v1/configs").at(0).json();
        QCOMPARE(sent["country"], "DE");
        QCOMPARE(sent["deviceName"], "Desk");
        QTRY_COMPARE(page.cards().size(), 1);
        QCOMPARE(page.issue(), std::nullopt);

        // Refused for lack of slots: the list is reloaded all the same (an import made behind
        // the controller's back shows up), then the issue offers the cabinet.
        rig.api.on("POST", "/api/v1/configs",
                   test::HttpAnswer::json(
                       403, Json{{"error", {{"code", "SLOTS_EXHAUSTED"}, {"message", "no"}}}}));
        QTRY_VERIFY(!page.findChild<QWidget*>("new-config-dialog"));
        run(rig.backend.importConf(test::confFor("127.0.0.5", 1), QStringLiteral("Behind")));
        test::clickNamed(&page, "import-kavro-id");
        dialog = test::openDialog(&page, "new-config-dialog");
        QVERIFY(dialog);
        test::clickNamed(dialog, "new-config-create");
        QTRY_VERIFY(page.issue());
        QVERIFY(page.issue()->needsAccount);
        QCOMPARE(page.notice()->action(), page.findChild<KButton*>("configs-open-account"));
        QCOMPARE(page.notice()->action()->label(), "Open account");
        QCOMPARE(page.cards().size(), 2);
        test::saveRender(&page, "configs-issue-en");
    }

    // Signed out, the Kavro ID action signs in first; a cancelled sign-in says nothing.
    void kavroIdSignInCancelled() {
        HomeRig rig;
        QVERIFY(rig.start());
        ConfigsPage page;
        page.resize(1280, 800);
        page.show();
        page.setIssue(ConfigIssue{"old", false});
        QCOMPARE(rig.account->status(), AccountStatus::signedOut);
        // The browser does not start: the sign-in ends as cancelled, which is no problem to show.
        test::clickNamed(&page, "import-kavro-id");
        QTRY_VERIFY_WITH_TIMEOUT(!page.importPanel()->busyTag(), 15000);
        QVERIFY(!page.findChild<QWidget*>("new-config-dialog"));
        QCOMPARE(rig.account->error(), std::optional<QString>("cancelled"));
        QCOMPARE(page.issue(), std::nullopt);
        QCOMPARE(rig.opened->size(), 1);
        QCOMPARE(rig.opened->front().host(), "127.0.0.1");
    }

    // Without a desktop dialog, Qt's own file dialog opens: readable on the dark colours (no
    // part drawn white under white text) and in the UI language.
    void fallbackFileDialogIsReadableAndTranslated() {
        HomeRig rig;
        QVERIFY(rig.start());
        followUiLanguageInQt();
        AppSettings::instance()->setLocale("ru");
        ConfigsPage page;
        page.resize(1280, 800);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QStringList buttons;
        QList<QColor> translucent;
        double comboLuminance = -1;
        QTimer::singleShot(200, &page, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            for (int g = 0; g < QPalette::NColorGroups; ++g)
                for (int r = 0; r < QPalette::NColorRoles; ++r) {
                    const QColor c =
                        dialog->palette().color(QPalette::ColorGroup(g), QPalette::ColorRole(r));
                    if (c.alpha() != 255)
                        translucent << c;
                }
            for (QPushButton* b : dialog->findChildren<QPushButton*>())
                if (b->isVisible())
                    buttons << b->text();
            // The file type box: dark like the rest, under its light text.
            const QList<QComboBox*> boxes = dialog->findChildren<QComboBox*>();
            const QImage box = boxes.last()->grab().toImage();
            double sum = 0;
            for (int y = 0; y < box.height(); ++y)
                for (int x = 0; x < box.width(); ++x)
                    sum += qGray(box.pixel(x, y));
            comboLuminance = sum / (box.width() * box.height());
            dialog->reject();
        });
        test::clickNamed(&page, "import-file");
        QTRY_VERIFY(comboLuminance >= 0);
        AppSettings::instance()->setLocale("en");
        QVERIFY(translucent.isEmpty());
        QVERIFY2(comboLuminance < 96, qPrintable(QString::number(comboLuminance)));
        if (!QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + "/qtbase_ru.qm"))
            QSKIP("Qt's Russian translations are not installed (qt6-translations-l10n)");
        QVERIFY2(buttons.contains("Отмена"), qPrintable(buttons.join(", ")));
        QTRY_VERIFY(test::storedNames(rig.backend).isEmpty());
    }

    // The layouts by width, and the home screen's first-run view with the real panel.
    void layouts() {
        HomeRig rig;
        QVERIFY(rig.start());
        ConfigsPage page;
        page.resize(1280, 800);
        page.show();
        QTRY_VERIFY(page.sideBeside());
        QCOMPARE(page.importPanel()->layoutMode(), ImportPanel::Layout::desktop);
        page.resize(900, 800);
        QTRY_VERIFY(!page.sideBeside());
        QVERIFY(dropZoneOf(page.importPanel()));
        page.resize(600, 800);
        QTRY_COMPARE(page.importPanel()->layoutMode(), ImportPanel::Layout::phone);
        QTRY_VERIFY(!dropZoneOf(page.importPanel())); // the old layout goes at the next turn
        QVERIFY(!page.importPanel()->button("qr"));
        test::saveRender(&page, "configs-phone-empty-en");

        HomePage home;
        home.resize(400, 800);
        home.show();
        QTRY_COMPARE(home.layoutMode(), HomePage::Layout::firstRun);
        QTRY_VERIFY(home.importPanel());
        QCOMPARE(home.importPanel()->layoutMode(), ImportPanel::Layout::firstRun);
        auto* signin = home.findChild<MButton*>("first-signin");
        QVERIFY(signin && signin->isPrimary());
        QCOMPARE(signin->label(), "Sign in with Kavro ID");
        QCOMPARE(home.findChild<MButton*>("first-file")->label(), "Import a file");
        QCOMPARE(home.findChild<MButton*>("first-key")->label(), "Paste a key");
        QGuiApplication::clipboard()->setText("nothing useful");
        home.findChild<MButton*>("first-key")->click();
        QTRY_COMPARE(home.importIssue() ? home.importIssue()->message : QString(),
                     "The clipboard has no vpn:// key or config text");
        test::saveRender(&home, "home-first-run-import-en");
    }

    // A key pasted on the phone's first-run view, the window widened while the preview is open
    // (the panel leaves the screen), then Add: the configuration is stored and the window says so.
    void addGoesAheadAfterThePanelLeft() {
        HomeRig rig;
        QVERIFY(rig.start());
        HomePage home;
        home.resize(400, 800);
        home.show();
        QTRY_VERIFY(home.importPanel());
        QPointer<ImportPanel> panel = home.importPanel();
        QGuiApplication::clipboard()->setText(
            QString::fromLatin1(test::vpnKey(test::confBytes("127.0.0.5", 1))));
        home.findChild<MButton*>("first-key")->click();
        QWidget* preview = test::openDialog(&home, "preview-dialog");
        QVERIFY(preview);
        home.resize(1280, 800);
        QTRY_VERIFY(panel.isNull());
        test::clickNamed(preview, "preview-add");
        QTRY_COMPARE(test::storedNames(rig.backend).size(), 1);
        QTRY_VERIFY(home.findChild<QWidget*>("k-toast"));
    }
};

QTEST_MAIN(TestConfigsImport)
#include "tst_configs_import.moc"
