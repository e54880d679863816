#include "core/app_paths.h"
#include "core/app_settings.h"
#include "screens/tunnel/tunnel_text.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace kavro;

class TestTunnelText : public QObject {
    Q_OBJECT
    QTemporaryDir _home;

    static void useLocale(const QString& locale) { AppSettings::instance()->setLocale(locale); }

private slots:
    void initTestCase() { AppPaths::initAt(_home.path()); }

    void errorTexts_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("owner");
        QTest::addColumn<QString>("ru");
        QTest::addColumn<QString>("en");
        QTest::newRow("busy with owner")
            << "split_driver_busy"
            << "Proton"
            << "Исключение программ недоступно: драйвер уже занят программой Proton. Удалите "
               "Proton или отключите в ней раздельное туннелирование и перезагрузите компьютер. "
               "Сайты и адреса работают."
            << "App exclusions are unavailable: the driver is already used by Proton. Uninstall "
               "Proton or turn off its split tunneling and restart the computer. Sites and "
               "addresses still work.";
        QTest::newRow("busy without owner")
            << "split_driver_busy"
            << ""
            << "Исключение программ недоступно: драйвер занят другой VPN-программой. Сайты и "
               "адреса работают."
            << "App exclusions are unavailable: the driver is used by another VPN app. Sites and "
               "addresses still work.";
#ifdef Q_OS_WIN
        QTest::newRow("driver")
            << "split_driver"
            << ""
            << "Не удалось включить исключение программ. Сайты и адреса работают; попробуйте "
               "переподключиться."
            << "Could not enable app exclusions. Sites and addresses still work; try reconnecting.";
#else
        // Linux: reconnecting cannot help, so the text does not ask for it.
        QTest::newRow("driver") << "split_driver"
                                << ""
                                << "Туннель в этой системе не умеет исключать программы. Сайты и "
                                   "адреса работают."
                                << "This system's tunnel cannot exclude apps. Sites and addresses "
                                   "still work.";
#endif
        for (const char* code : {"split_routes", "split_firewall"})
            QTest::newRow(code) << code << ""
                                << "Не удалось применить исключения сайтов и адресов. Попробуйте "
                                   "переподключиться."
                                << "Could not apply site and address exceptions. Try reconnecting.";
        QTest::newRow("unavailable") << "unavailable"
                                     << ""
                                     << "Служба KavroVPN не запущена."
                                     << "The KavroVPN service is not running.";
        QTest::newRow("other") << "timeout"
                               << "x"
                               << "Не удалось сохранить настройку (timeout)"
                               << "Could not save the setting (timeout)";
    }
    void errorTexts() {
        QFETCH(QString, code);
        QFETCH(QString, owner);
        QFETCH(QString, ru);
        QFETCH(QString, en);
        const std::optional<QString> who = owner.isEmpty() ? std::nullopt : std::optional(owner);
        useLocale("ru");
        QCOMPARE(routingErrorText(code, who), ru);
        useLocale("en");
        QCOMPARE(routingErrorText(code, who), en);
    }

    void verdicts_data() {
        QTest::addColumn<bool>("via");
        QTest::addColumn<QString>("rule");
        QTest::addColumn<QString>("ru");
        QTest::addColumn<QString>("en");
        QTest::newRow("vpn") << true << ""
                             << "Через VPN"
                             << "Through the VPN";
        QTest::newRow("direct rule") << false << "*.bank.ru"
                                     << "Напрямую · правило «*.bank.ru»"
                                     << "Direct · rule “*.bank.ru”";
        QTest::newRow("lan") << false << "set:lan"
                             << "Напрямую · набор «Домашняя сеть»"
                             << "Direct · “Home network” preset";
    }
    void verdicts() {
        QFETCH(bool, via);
        QFETCH(QString, rule);
        QFETCH(QString, ru);
        QFETCH(QString, en);
        const RoutingVerdict v{via, rule.isEmpty() ? std::nullopt : std::optional(rule)};
        useLocale("ru");
        QCOMPARE(verdictText(v), ru);
        useLocale("en");
        QCOMPARE(verdictText(v), en);
    }

    // Internationalised names go to the service in ASCII and come back in their own script;
    // everything else passes untouched, for the service to judge.
    void internationalisedRules_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("shown");
        QTest::newRow("cyrillic") << "пример.рф"
                                  << "xn--e1afmkfd.xn--p1ai"
                                  << "пример.рф";
        QTest::newRow("wildcard") << "*.пример.рф"
                                  << "*.xn--e1afmkfd.xn--p1ai"
                                  << "*.пример.рф";
        QTest::newRow("capitals") << "ПРИМЕР.РФ"
                                  << "xn--e1afmkfd.xn--p1ai"
                                  << "пример.рф";
        QTest::newRow("ascii as typed") << "Example.COM"
                                        << "Example.COM"
                                        << "Example.COM";
        QTest::newRow("subnet") << "10.0.0.0/8"
                                << "10.0.0.0/8"
                                << "10.0.0.0/8";
        QTest::newRow("not a name") << "пример рф!"
                                    << "пример рф!"
                                    << "пример рф!";
    }
    void internationalisedRules() {
        QFETCH(QString, typed);
        QFETCH(QString, sent);
        QFETCH(QString, shown);
        QCOMPARE(ruleForService(typed), sent);
        QCOMPARE(ruleForDisplay(ruleForService(typed)), shown);
        useLocale("en");
        QCOMPARE(verdictText(RoutingVerdict{false, ruleForService(typed)}),
                 "Direct · rule “" + shown + "”");
    }

    void initialsAndFolders_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("initials");
        QTest::addColumn<QString>("folder");
        QTest::newRow("name") << "  telegram "
                              << "Te"
                              << "  telegram ";
        QTest::newRow("one letter") << "x"
                                    << "X"
                                    << "x";
        QTest::newRow("empty") << "   "
                               << "?"
                               << "   ";
        QTest::newRow("windows path") << "C:\\Games\\Steam\\steam.exe"
                                      << "C:"
                                      << "C:\\Games\\Steam";
        QTest::newRow("posix path") << "/usr/bin/firefox"
                                    << "/u"
                                    << "/usr/bin";
    }
    void initialsAndFolders() {
        QFETCH(QString, text);
        QFETCH(QString, initials);
        QFETCH(QString, folder);
        QCOMPARE(appInitials(text), initials);
        QCOMPARE(appFolder(text), folder);
    }

    void hints() {
        useLocale("en");
        QCOMPARE(directHint(0),
                 "Mark “Direct” for apps the VPN gets in the way of: banking, games, torrents.");
        QCOMPARE(appSearchHint(std::nullopt), "Find an app");
        useLocale("ru");
        QCOMPARE(directHint(2), "Напрямую: 2. Уже запущенные программы нужно перезапустить.");
        QCOMPARE(appSearchHint(7), "Поиск по программам: 7");
        QCOMPARE(rejectedRuleText("a b"), "Не похоже на адрес сайта или IP: a b");
    }
};

QTEST_MAIN(TestTunnelText)
#include "tst_tunnel_text.moc"
