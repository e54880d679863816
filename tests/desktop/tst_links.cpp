/*
 * Checks how links are opened, with the browser replaced by a function that records each address
 * and answers as _browserWorks says. It is installed once for the whole run and removed at the
 * end, because it captures this object. The settings, the record and the flag are reset before
 * each test, so the tests do not depend on their order.
 */
#include "account/account_controller.h"
#include "core/app_paths.h"
#include "core/app_settings.h"
#include "desktop/links.h"
#include "support/coro.h"
#include "ui/dialogs.h"

#include <QLabel>
#include <QTemporaryDir>
#include <QtTest>

using namespace kavro;

class TestLinks : public QObject {
    Q_OBJECT
    QTemporaryDir _data;
    QList<QUrl> _opened;
    bool _browserWorks = true;

private slots:
    void initTestCase() {
        AppPaths::initAt(_data.path());
        setUrlOpener([this](const QUrl& url) {
            // Recorded before the answer is given, so failed attempts count too.
            _opened << url;
            return _browserWorks;
        });
    }

    void cleanupTestCase() { setUrlOpener({}); }

    void init() {
        AppSettings::instance()->resetToDefaults();
        _opened.clear();
        _browserWorks = true;
    }

    void supportPageFollowsTheLanguage() {
        const QString site = QStringLiteral(KAVRO_SUPPORT_SITE);
        // The defaults restored before each test give Russian, so no locale is set for this first
        // address.
        QCOMPARE(supportUrl(), site + "/ru/support/");
        AppSettings::instance()->setLocale("en");
        QCOMPARE(supportUrl(), site + "/en/support/");
    }

    void cabinetIsTheAccountControllers() {
        ApiAccountController account(nullptr, "https://accounts.example.test");
        AccountController::setInstance(&account);
        test::run(openCabinet());
        // The controller lives on this function's stack, so the global pointer to it is cleared
        // before the function returns.
        AccountController::setInstance(nullptr);
        QCOMPARE(_opened, QList<QUrl>{QUrl("https://accounts.example.test/dashboard")});
    }

    void failedOpenReachesTheCaller() {
        _browserWorks = false;
        bool failed = false;
        try {
            test::run(_open("https://example.test/privacy"));
        } catch (const std::runtime_error&) {
            failed = true;
        }
        QVERIFY(failed);
    }

    // Only the support page turns a browser failure into a message, and only on a shown screen.
    void supportPageFailureBecomesAnErrorToast() {
        QWidget window;
        window.resize(800, 600);
        auto* screen = new QLabel("screen", &window);
        window.show();
        _browserWorks = false;
        test::run(openSupportPage(screen));
        auto* toast = window.findChild<QWidget*>("k-toast");
        QVERIFY(toast);
        QCOMPARE(toast->accessibleName(), QStringLiteral("Не удалось открыть ссылку"));

        // This window is never shown, so the failure passes without a toast and without an
        // exception.
        QWidget hidden;
        auto* gone = new QLabel("screen", &hidden);
        test::run(openSupportPage(gone));
        QVERIFY(!hidden.findChild<QWidget*>("k-toast"));

        _browserWorks = true;
        QWidget other;
        other.show();
        auto* fine = new QLabel("screen", &other);
        fine->show();
        test::run(openSupportPage(fine));
        QVERIFY(!other.findChild<QWidget*>("k-toast"));
        // One attempt for each window: the hidden screen suppresses only the message, not the
        // opening.
        QCOMPARE(_opened.size(), 3);
    }
};

QTEST_MAIN(TestLinks)
#include "tst_links.moc"
