#include "core/app_log.h"
#include "core/app_paths.h"
#include "core/app_settings.h"
#include "core/l10n.h"
#include "support/coro.h"
#include "support/test_util.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace kavro;
using kavro::test::readAll;
using kavro::test::writeAll;

class TestAppCore : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    AppSettings* s() { return AppSettings::instance(); }

private slots:
    void init() {
        AppPaths::initAt(_dir.path());
        QFile::remove(AppPaths::settingsFile());
        QFile::remove(AppPaths::logsDir() + "/kavronotes.log");
        s()->resetToDefaults();
    }

    void dataFolderIsCreatedUnderTheBase() {
        QVERIFY(QFileInfo(AppPaths::dataDir()).isDir());
        QCOMPARE(AppPaths::dataDir(), _dir.path() + "/KavroVPN");
        QCOMPARE(AppPaths::settingsFile(), _dir.path() + "/KavroVPN/settings.json");
        QVERIFY(QFileInfo(AppPaths::logsDir()).isDir());
    }

    void firstRunTakesTheSystemLocale_data() {
        QTest::addColumn<QString>("system");
        QTest::addColumn<QString>("locale");
        QTest::newRow("ru_RU") << "ru_RU"
                               << "ru";
        QTest::newRow("RU upper") << "RU"
                                  << "ru";
        QTest::newRow("en_US") << "en_US"
                               << "en";
        QTest::newRow("de_DE") << "de_DE"
                               << "en";
        QTest::newRow("C") << "C"
                           << "en";
    }
    void firstRunTakesTheSystemLocale() {
        QFETCH(QString, system);
        QFETCH(QString, locale);
        QSignalSpy spy(s(), &AppSettings::changed);
        s()->load(system);
        QCOMPARE(s()->locale(), locale);
        QVERIFY(!QFile::exists(AppPaths::settingsFile()));
        QCOMPARE(spy.count(), 0);
    }

    void loadingStopsAtTheFirstBadValue_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("selected"); // "-" for absent
        QTest::addColumn<bool>("autoSelect");
        QTest::addColumn<bool>("launch");
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("logged"); // a damaged file is noted in the app log
        QTest::newRow("full") << QByteArray(
                                     R"({"locale":"en","selectedConfigId":"a","autoSelect":true,)"
                                     R"("launchAtStartup":true,"server":"https:\/\/x"})")
                              << "en"
                              << "a" << true << true << "https://x" << false;
        QTest::newRow("autoSelect string")
            << QByteArray(R"({"locale":"en","selectedConfigId":"a","autoSelect":"yes",)"
                          R"("launchAtStartup":true,"server":"https:\/\/x"})")
            << "en"
            << "a" << false << false << "-" << true;
        QTest::newRow("broken json") << QByteArray("{not json") << "ru"
                                     << "-" << false << false << "-" << true;
        QTest::newRow("array") << QByteArray("[1]") << "ru"
                               << "-" << false << false << "-" << true;
        QTest::newRow("nulls keep defaults")
            << QByteArray(R"({"locale":null,"selectedConfigId":null,"autoSelect":null})") << "ru"
            << "-" << false << false << "-" << false;
        QTest::newRow("locale number") << QByteArray(R"({"locale":5,"autoSelect":true})") << "ru"
                                       << "-" << false << false << "-" << true;
    }
    void loadingStopsAtTheFirstBadValue() {
        QFETCH(QByteArray, file);
        writeAll(AppPaths::settingsFile(), file);
        QFile::remove(AppLog::logFile());
        s()->load("de_DE");
        QTEST(QFile::exists(AppLog::logFile()), "logged");
        QTEST(s()->locale(), "locale");
        QFETCH(QString, selected);
        QCOMPARE(s()->selectedConfigId().value_or("-"), selected);
        QTEST(s()->autoSelect(), "autoSelect");
        QTEST(s()->launchAtStartup(), "launch");
        QFETCH(QString, server);
        QCOMPARE(s()->server().value_or("-"), server);
        QCOMPARE(readAll(AppPaths::settingsFile()), file); // never repaired by loading
    }

    void savedFileHasTheFixedKeyOrder() {
        s()->setSelectedConfigId(QStringLiteral("cfg-1"));
        QCOMPARE(readAll(AppPaths::settingsFile()),
                 QByteArray("{\n  \"locale\": \"ru\",\n  \"selectedConfigId\": \"cfg-1\",\n"
                            "  \"autoSelect\": false,\n  \"launchAtStartup\": false\n}"));
        s()->setSelectedConfigId(std::nullopt);
        QVERIFY(readAll(AppPaths::settingsFile()).contains("\"selectedConfigId\": null"));
        writeAll(AppPaths::settingsFile(), R"({"server":"https:\/\/acc"})");
        s()->load();
        s()->setAutoSelect(true);
        QVERIFY(readAll(AppPaths::settingsFile()).endsWith("\"server\": \"https://acc\"\n}"));
    }

    // Every change is saved; the general signal follows each save, the keyed one only the
    // settings whose value changed.
    void settersSaveAndNotifyByTheirRules() {
        QSignalSpy spy(s(), &AppSettings::changed);
        QSignalSpy keys(s(), &AppSettings::keyChanged);
        auto changedKeys = [&keys] {
            QStringList out;
            for (const auto& args : std::as_const(keys))
                out << QVariant::fromValue(args.at(0).value<AppSettings::Key>()).toString();
            keys.clear();
            return out.join(' ');
        };
        int languageRenders = 0;
        QObject context;
        AppSettings::onChange({AppSettings::Key::locale}, &context, [&] { ++languageRenders; });
        s()->setLocale(QStringLiteral("ru")); // unchanged: nothing
        s()->setSelectedConfigId(std::nullopt);
        QCOMPARE(spy.count(), 0);
        QVERIFY(!QFile::exists(AppPaths::settingsFile()));
        s()->setAutoSelect(false); // unchanged, still saved and announced
        QCOMPARE(spy.count(), 1);
        QCOMPARE(changedKeys(), QString());
        QVERIFY(QFile::exists(AppPaths::settingsFile()));
        s()->setLaunchAtStartup(true);
        QCOMPARE(spy.count(), 2);
        QCOMPARE(changedKeys(), QStringLiteral("launchAtStartup"));
        s()->setSelectedConfigId(QStringLiteral("cfg"));
        QCOMPARE(changedKeys(), QStringLiteral("selectedConfigId"));
        s()->setAutoSelectField(true); // the caller saves
        s()->setAutoSelectField(false);
        s()->setAutoSelectField(true);
        QCOMPARE(changedKeys(), QString());
        s()->_save();
        QCOMPARE(changedKeys(), QStringLiteral("autoSelect"));
        QCOMPARE(languageRenders, 0);
        s()->setLocale(QStringLiteral("en"));
        QCOMPARE(changedKeys(), QStringLiteral("locale"));
        QCOMPARE(languageRenders, 1);
        QVERIFY(s()->isEn());
        QCOMPARE(kavro::tr("Привет", "Hello"), QStringLiteral("Hello"));
        s()->setLocale(QStringLiteral("EN")); // only exactly "en" is English
        QCOMPARE(kavro::tr("Привет", "Hello"), QStringLiteral("Привет"));
    }

    // A failed write still announces the change, is logged, and is tried again until the
    // problem passes.
    void saveFailureIsLoggedAndRetried() {
        AppPaths::initAt(_dir.path() + "/ro");
        QFile::remove(AppPaths::settingsFile());
        QDir().mkpath(AppPaths::settingsFile()); // a folder where the file should be
        QSignalSpy spy(s(), &AppSettings::changed);
        s()->setRetryDelay(50);
        s()->setAutoSelect(true);
        QCOMPARE(spy.count(), 1);
        QVERIFY(s()->autoSelect());
        QVERIFY(readAll(AppLog::logFile()).contains("[settings.save] SaveFailed"));
        QVERIFY(QDir(AppPaths::settingsFile()).removeRecursively());
        QTRY_VERIFY(readAll(AppPaths::settingsFile()).contains("\"autoSelect\": true"));
        QCOMPARE(spy.count(), 1); // the retry is no new change
        s()->setRetryDelay(5000);
    }

    void logRecordFormat() {
        AppLog::error("sync", std::runtime_error("boom"), "at frame 1\nat frame 2");
        const QString text = QString::fromUtf8(readAll(AppLog::logFile()));
        static const QRegularExpression re(
            R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+ \[sync\] runtime_error: boom\nat frame 1\nat frame 2\n$)");
        QVERIFY2(re.match(text).hasMatch(), qPrintable(text));
    }

    // A failure nobody is shown lands in the log under its tag, whatever was thrown; a task
    // that ends well writes nothing.
    void loggedTasks() {
        QFile::remove(AppLog::logFile());
        test::run(logged("import", []() -> QCoro::Task<> { co_return; }()));
        QVERIFY(!QFile::exists(AppLog::logFile()));
        test::run(logged("import", []() -> QCoro::Task<> {
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
            throw std::runtime_error("no file");
        }()));
        test::run(logged("signOut.server", []() -> QCoro::Task<> {
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
            throw 42;
        }()));
        const QString text = QString::fromUtf8(readAll(AppLog::logFile()));
        QVERIFY2(text.contains("[import] runtime_error: no file\n"), qPrintable(text));
        QVERIFY2(text.contains("[signOut.server] unknown: not a standard error\n"),
                 qPrintable(text));
    }

    void logIsEmptiedOncePastTheLimit_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("kept");
        QTest::newRow("exactly the limit") << 524288 << true;
        QTest::newRow("one byte over") << 524289 << false;
    }
    void logIsEmptiedOncePastTheLimit() {
        QFETCH(int, size);
        QFETCH(bool, kept);
        writeAll(AppLog::logFile(), QByteArray(size, 'x'));
        AppLog::error("signIn", "LoginException", "failed", "stack");
        const QByteArray data = readAll(AppLog::logFile());
        QCOMPARE(data.startsWith("xxx"), kept);
        QVERIFY(data.endsWith("[signIn] LoginException: failed\nstack\n"));
    }

    void ruPluralForms_data() {
        QTest::addColumn<long long>("n");
        QTest::addColumn<QString>("form");
        for (auto [n, form] :
             std::initializer_list<std::pair<long long, const char*>>{{1, "день"},
                                                                      {2, "дня"},
                                                                      {5, "дней"},
                                                                      {11, "дней"},
                                                                      {12, "дней"},
                                                                      {21, "день"},
                                                                      {22, "дня"},
                                                                      {111, "дней"},
                                                                      {112, "дней"},
                                                                      {0, "дней"},
                                                                      {-1, "дней"},
                                                                      {14, "дней"}})
            QTest::newRow(qPrintable(QString::number(n))) << n << QString::fromUtf8(form);
    }
    void ruPluralForms() {
        QFETCH(long long, n);
        QTEST(ruPlural(n, "день", "дня", "дней"), "form");
    }
};

QTEST_MAIN(TestAppCore)
#include "tst_app_core.moc"
