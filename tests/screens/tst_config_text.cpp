#include "core/app_paths.h"
#include "core/app_settings.h"
#include "screens/configs/config_text.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace kavro;

namespace {

using Text = std::function<QString()>;

const QDateTime kNow = QDateTime(QDate(2026, 3, 5), QTime(10, 0), Qt::UTC);

ConfigMeta expiring(qint64 secondsLeft) {
    ConfigMeta m;
    m.expiresAt = kNow.addSecs(secondsLeft);
    return m;
}

ConfigMeta located(std::optional<QString> country, const QString& endpoint) {
    ConfigMeta m;
    m.country = std::move(country);
    m.endpoint = endpoint;
    return m;
}

} // namespace

Q_DECLARE_METATYPE(Text)
Q_DECLARE_METATYPE(kavro::ConfigMeta)

class TestConfigText : public QObject {
    Q_OBJECT
    QTemporaryDir _home;

private slots:
    // A file name the service would refuse as a name is cut to the limit, never inside a
    // character as the reader sees it.
    void nameFromFileName_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("name");
        const QString a64(64, QLatin1Char('a'));
        const QString flag = QStringLiteral("\U0001F1F3\U0001F1F1"); // two code points
        const QString accented = QStringLiteral("e\u0301");          // e + combining acute
        QTest::newRow("short") << "Home.conf"
                               << "Home";
        QTest::newRow("upper-case suffix") << "Home.CONF"
                                           << "Home";
        QTest::newRow("exactly the limit") << a64 + ".conf" << a64;
        QTest::newRow("over the limit") << a64 + "bcdef.conf" << a64;
        QTest::newRow("flag across the limit")
            << QString(63, QLatin1Char('a')) + flag + "x.conf" << QString(63, QLatin1Char('a'));
        QTest::newRow("accent across the limit")
            << QString(63, QLatin1Char('b')) + accented + "y.conf" << QString(63, QLatin1Char('b'));
        QTest::newRow("cut before a space")
            << QString(63, QLatin1Char('c')) + " tail.conf" << QString(63, QLatin1Char('c'));
        QTest::newRow("cyrillic") << QString(70, QChar(0x0416)) + ".conf"
                                  << QString(64, QChar(0x0416));
    }
    void nameFromFileName() {
        QFETCH(QString, file);
        QFETCH(QString, name);
        const QString got = kavro::nameFromFileName(file);
        QCOMPARE(got, name);
        QVERIFY(got.toUcs4().size() <= kConfigNameLimit);
    }

    void initTestCase() {
        AppPaths::initAt(_home.path());
        AppSettings::instance()->resetToDefaults();
    }

    // Every helper in both languages.
    void texts_data() {
        QTest::addColumn<Text>("text");
        QTest::addColumn<QString>("ru");
        QTest::addColumn<QString>("en");
        auto row = [](const char* name, Text f, const char* ru, const char* en) {
            QTest::newRow(name) << f << QString::fromUtf8(ru) << QString::fromUtf8(en);
        };
        const auto warn = [](qint64 s) {
            return [s] { return expiringText(expiring(s), kNow).value_or("<none>"); };
        };
        row("expiring 25 h", warn(25 * 3600), "Истекает через 2 дня", "Expires in 2 days");
        row("expiring 23 h 59 min", warn(23 * 3600 + 59 * 60), "Истекает через 1 день",
            "Expires in 1 day");
        row("expiring 30 min", warn(30 * 60), "Истекает сегодня", "Expires today");
        row("expiring 72 h", warn(72 * 3600), "Истекает через 3 дня", "Expires in 3 days");
        row("expiring 73 h", warn(73 * 3600), "<none>", "<none>");
        row("expired a second ago", warn(-1), "Срок истёк", "Expired");
        row(
            "no expiry warns nothing",
            [] { return expiringText(ConfigMeta{}, kNow).value_or("<none>"); }, "<none>", "<none>");
        row(
            "term none", [] { return termText(ConfigMeta{}, kNow); }, "без срока", "no expiry");
        row(
            "term past", [] { return termText(expiring(-60), kNow); }, "срок истёк", "expired");
        row(
            "term until", [] { return termText(expiring(86400 * 10), kNow); }, "до 15 мар. 2026",
            "until Mar 15, 2026");
        row(
            "short date May",
            [] { return shortDate(QDateTime(QDate(2026, 5, 1), QTime(0, 0), Qt::UTC)); },
            "1 мая 2026", "May 1, 2026");
        // The date as the value holds it: 23:30 at +03:00 is still the 31st there.
        row(
            "short date in its own offset",
            [] {
                return shortDate(QDateTime::fromString("2026-12-31T23:30:00+03:00", Qt::ISODate));
            },
            "31 дек. 2026", "Dec 31, 2026");
        row(
            "country nl", [] { return countryName("nl"); }, "Нидерланды", "Netherlands");
        row(
            "country TR", [] { return countryName("TR"); }, "Турция", "Türkiye");
        row(
            "country ru", [] { return countryName("ru"); }, "Россия", "Russia");
        row(
            "country unknown", [] { return countryName("xx"); }, "XX", "XX");
        row(
            "ping none", [] { return pingText(std::nullopt); }, "—", "—");
        row(
            "ping 42", [] { return pingText(42); }, "42 мс", "42 ms");
    }
    void texts() {
        QFETCH(Text, text);
        QFETCH(QString, ru);
        QFETCH(QString, en);
        AppSettings::instance()->setLocale("ru");
        QCOMPARE(text(), ru);
        AppSettings::instance()->setLocale("en");
        QCOMPARE(text(), en);
    }

    void hostOfEndpoints_data() {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QString>("host");
        QTest::newRow("bracketed v6 with port") << "[2001:db8::1]:51820"
                                                << "2001:db8::1";
        QTest::newRow("bare v6") << "2001:db8::1"
                                 << "2001:db8::1";
        QTest::newRow("v4 with port") << " 203.0.113.7:51820 "
                                      << "203.0.113.7";
        QTest::newRow("name with port") << "vpn.example.org:443"
                                        << "vpn.example.org";
        QTest::newRow("starts with colon") << ":51820"
                                           << ":51820";
        QTest::newRow("no port") << "vpn.example.org"
                                 << "vpn.example.org";
        QTest::newRow("bracket never closed") << "[2001:db8::1"
                                              << "[2001:db8::1";
        QTest::newRow("empty brackets") << "[]:1"
                                        << "";
        QTest::newRow("empty") << ""
                               << "";
    }
    void hostOfEndpoints() {
        QFETCH(QString, endpoint);
        QTEST(hostOf(endpoint), "host");
    }

    void flagLabels_data() {
        QTest::addColumn<ConfigMeta>("meta");
        QTest::addColumn<QString>("label");
        QTest::newRow("country") << located("nl", "203.0.113.7:1") << "NL";
        QTest::newRow("v4 endpoint") << located(std::nullopt, "203.0.113.7:51820") << "2";
        QTest::newRow("empty country uses host") << located("", "vpn.example:1") << "V";
        QTest::newRow("accented letter stays whole")
            << located(std::nullopt, QString::fromUtf8("e\xCC\x81xample.org:1"))
            << QString::fromUtf8("E\xCC\x81");
        QTest::newRow("no endpoint") << located(std::nullopt, "") << "?";
    }
    void flagLabels() {
        QFETCH(ConfigMeta, meta);
        QTEST(flagLabel(meta), "label");
    }
};

QTEST_MAIN(TestConfigText)
#include "tst_config_text.moc"
