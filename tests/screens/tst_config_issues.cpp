#include "core/app_paths.h"
#include "core/app_settings.h"
#include "screens/configs/config_issues.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace kavro;

class TestConfigIssues : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;

    static void setLang(const QString& lang) { AppSettings::instance()->setLocale(lang); }

private slots:
    void initTestCase() { AppPaths::initAt(_dir.path()); }
    void init() { setLang("en"); }

    void parseErrors_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("line"); // 0: none
        QTest::addColumn<QString>("en");
        QTest::addColumn<QString>("ru");
        const int missing = int(AwgConfErrorCode::missingKey);
        QTest::newRow("nothing known")
            << int(AwgConfErrorCode::syntax) << "" << 0
            << "The file is damaged or is not a WireGuard/AmneziaWG config"
            << "Файл повреждён или не похож на конфигурацию WireGuard/AmneziaWG";
        QTest::newRow("line only")
            << int(AwgConfErrorCode::syntax) << "" << 3 << "The file is damaged: line 3"
            << "Файл повреждён: строка 3";
        QTest::newRow("key only") << missing << "MTU" << 0 << "The file is damaged: key MTU"
                                  << "Файл повреждён: ключ MTU";
        QTest::newRow("both") << missing << "PublicKey" << 7
                              << "The file is damaged: line 7, key PublicKey"
                              << "Файл повреждён: строка 7, ключ PublicKey";
        QTest::newRow("unsupported")
            << int(AwgConfErrorCode::unsupportedVersion) << "Itime" << 4
            << "The config uses AmneziaWG 3 parameters the app does not support yet"
            << "В конфиге параметры AmneziaWG 3, которые приложение пока не поддерживает";
        QTest::newRow("vpn url") << int(AwgConfErrorCode::badVpnUrl) << "" << 0
                                 << "The vpn:// key is damaged or not recognised"
                                 << "Ключ vpn:// повреждён или не распознан";
    }
    void parseErrors() {
        QFETCH(int, code);
        QFETCH(QString, key);
        QFETCH(int, line);
        const AwgConfError error(AwgConfErrorCode(code), "msg",
                                 key.isEmpty() ? std::nullopt : std::optional(key.toStdString()),
                                 line ? std::optional(line) : std::nullopt);
        QTEST(issueFromParse(error).message, "en");
        setLang("ru");
        QTEST(issueFromParse(error).message, "ru");
        QVERIFY(!issueFromParse(error).needsAccount);
    }

    void backendErrors_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QByteArray>("details");
        QTest::addColumn<QString>("en");
        QTest::addColumn<bool>("needsAccount");
        const QString scripts = "The config contains PostUp/PreUp commands — files like this are "
                                "rejected for security reasons";
        const QString slotsText =
            "All devices of your plan are in use — free one up in the account or change plan";
        const QString noSub =
            "No active subscription — get one on the website and your configs will appear here";
        QTest::newRow("line as text")
            << "invalid_config" << QByteArray(R"({"line":"12","key":"Endpoint"})")
            << "The file is damaged: line 12, key Endpoint" << false;
        QTest::newRow("line not a number")
            << "invalid_config" << QByteArray(R"({"line":"x","key":"Endpoint"})")
            << "The file is damaged: key Endpoint" << false;
        QTest::newRow("line fractional") << "invalid_config" << QByteArray(R"({"line":4.9})")
                                         << "The file is damaged: line 4" << false;
        QTest::newRow("no details")
            << "invalid_config" << QByteArray()
            << "The file is damaged or is not a WireGuard/AmneziaWG config" << false;
        QTest::newRow("reason scripts")
            << "invalid_config" << QByteArray(R"({"reason":"scripts_forbidden","line":2})")
            << scripts << false;
        QTest::newRow("scripts") << "scripts_forbidden" << QByteArray() << scripts << false;
        QTest::newRow("unsupported")
            << "unsupported_version" << QByteArray()
            << "The config uses AmneziaWG 3 parameters the app does not support yet" << false;
        QTest::newRow("duplicate")
            << "duplicate" << QByteArray() << "This config is already added" << false;
        QTest::newRow("slotsText") << "slots_exhausted" << QByteArray() << slotsText << true;
        QTest::newRow("limit") << "config_limit_reached" << QByteArray() << slotsText << true;
        QTest::newRow("no sub") << "no_active_subscription" << QByteArray() << noSub << true;
        QTest::newRow("inactive") << "subscription_inactive" << QByteArray() << noSub << true;
        QTest::newRow("unavailable")
            << "unavailable" << QByteArray()
            << "The KavroVPN service is not running. Restart the app" << false;
        QTest::newRow("timeout") << "timeout" << QByteArray()
                                 << "Could not add the config. Please try again" << false;
        // Permanent refusals do not ask for another try.
        for (const char* full : {"too_many_configs", "storage_full"})
            QTest::newRow(full) << full << QByteArray()
                                << "There are too many configs. Delete the ones you no longer "
                                   "need and add it again"
                                << false;
        QTest::newRow("invalid_name")
            << "invalid_name" << QByteArray()
            << "This name cannot be used: up to 64 characters, no control characters" << false;
    }
    void backendErrors() {
        QFETCH(QString, code);
        QFETCH(QByteArray, details);
        const BackendException e(
            code, "m",
            details.isEmpty() ? std::nullopt : std::optional(Json::parse(details.toStdString())));
        const ConfigIssue issue = issueFromBackend(e);
        QTEST(issue.message, "en");
        QTEST(issue.needsAccount, "needsAccount");
    }

    void accountErrors_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("ru");
        QTest::addColumn<QString>("en");
        QTest::addColumn<bool>("needsAccount");
        QTest::newRow("network") << "network"
                                 << "Нет связи с сервером. Проверьте интернет и повторите"
                                 << "No connection to the server. Check your internet and try again"
                                 << false;
        QTest::newRow("other")
            << "bad_response"
            << "Не удалось создать конфигурацию. Повторите попытку (код: bad_response)"
            << "Could not create the config. Please try again (code: bad_response)" << false;
        QTest::newRow("slotsText")
            << "slots_exhausted"
            << "Все устройства тарифа заняты — освободите в кабинете или смените тариф"
            << "All devices of your plan are in use — free one up in the account or change plan"
            << true;
        QTest::newRow("no sub")
            << "subscription_inactive"
            << "Нет активной подписки — оформите её на сайте, и конфигурации появятся здесь"
            << "No active subscription — get one on the website and your configs will appear here"
            << true;
    }
    void accountErrors() {
        QFETCH(QString, code);
        QFETCH(bool, needsAccount);
        QTEST(issueFromAccount(code)->message, "en");
        QCOMPARE(issueFromAccount(code)->needsAccount, needsAccount);
        setLang("ru");
        QTEST(issueFromAccount(code)->message, "ru");
    }

    void cancelledIsNoIssue() { QVERIFY(!issueFromAccount("cancelled").has_value()); }

    void scriptHooks_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("hooked");
        QTest::newRow("no blanks") << "[Interface]\nPostUp=iptables -A" << true;
        QTest::newRow("commented") << "[Interface]\n# PostUp = x\n" << false;
        QTest::newRow("lower postdown in peer") << "[Peer]\r\n  postdown = x" << true;
        QTest::newRow("preup cr line ends") << "[Interface]\rPreUp = a\r" << true;
        QTest::newRow("predown") << "PreDown =" << true;
        QTest::newRow("equals first") << "=PostUp" << false;
        QTest::newRow("word in value") << "Address = PostUp" << false;
        QTest::newRow("plain config") << "[Interface]\nAddress = 10.0.0.2/32\n" << false;
    }
    void scriptHooks() {
        QFETCH(QString, text);
        QTEST(hasScripts(text), "hooked");
    }
};

QTEST_MAIN(TestConfigIssues)
#include "tst_config_issues.moc"
