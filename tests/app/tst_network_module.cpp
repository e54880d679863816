#include "account/secret_store.h"
#include "core/app_paths.h"
#include "support/account_world.h"
#include "support/test_util.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace kavro;

// The real program's network side is a module it loads for an account: a start without one
// maps no network code at all, and a start with a stored session loads the module beside the
// program and syncs with the account server through it.
class TestNetworkModule : public QObject {
    Q_OBJECT
    QTemporaryDir _home;
    QProcess _app;

    QProcessEnvironment environment(const QString& apiBase) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", _home.path() + "/run");
        env.insert("XDG_DATA_HOME", _home.path() + "/data");
        env.insert("XDG_CONFIG_HOME", _home.path() + "/config");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("KAVRO_API_BASE", apiBase);
        return env;
    }

    // Starts the program and waits until it runs its event loop (it answers on its socket).
    bool start(const QString& apiBase) {
        _app.setProcessEnvironment(environment(apiBase));
        _app.start(test::binPath("KavroVPN"), {});
        return _app.waitForStarted() &&
               QTest::qWaitFor(
                   [this] { return QFile::exists(_home.path() + "/run/KavroVPN.socket"); }, 15000);
    }

    QByteArray mappedFiles() const {
        QFile maps(QStringLiteral("/proc/%1/maps").arg(_app.processId()));
        return maps.open(QIODevice::ReadOnly) ? maps.readAll() : QByteArray();
    }

private slots:
    void initTestCase() {
        QVERIFY(_home.isValid());
        QDir().mkpath(_home.path() + "/run");
        QFile::setPermissions(_home.path() + "/run",
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY(QFile::exists(test::binPath(kNetModuleFile)));
    }

    void cleanup() {
        _app.kill();
        _app.waitForFinished();
    }

    void signedOutStartMapsNoNetworkCode() {
        test::LoopbackServer api;
        QVERIFY(start(api.url()));
        QTest::qWait(2000); // the account's start-up (a signed-out one) is over by now
        const QByteArray maps = mappedFiles();
        QVERIFY(maps.contains("libQt6Widgets")); // the right process, read
        QVERIFY2(!maps.contains("libQt6Network"), "Qt's network module is loaded");
        QVERIFY2(!maps.contains(kNetModuleFile), "the network module is loaded");
        // Nor the whole Inter Light face: the wordmark's few letters in it are built in.
        QVERIFY2(!maps.contains("Inter-Light"), "Inter Light is mapped");
        QVERIFY(api.requests().isEmpty());
    }

    void storedSessionLoadsTheModuleAndSyncs() {
        qputenv("XDG_DATA_HOME", (_home.path() + "/data").toUtf8());
        qputenv("XDG_CONFIG_HOME", (_home.path() + "/config").toUtf8());
        AppPaths::init();
        KeyFileStore(AppPaths::secretsFile(), KeyFileStore::defaultKeyFile())
            .writeNow(Json{{"vpn_token", "tok-module"}});

        test::LoopbackServer api;
        api.on("GET", "/api/v1/app/sync",
               test::HttpAnswer::json(200, test::accountPayload(test::activeSubscription(30))));
        QVERIFY(start(api.url()));
        QTRY_VERIFY_WITH_TIMEOUT(!api.requestsTo("/api/v1/app/sync").isEmpty(), 15000);
        QCOMPARE(api.requestsTo("/api/v1/app/sync").first().header("Authorization"),
                 std::optional<QByteArray>("Bearer tok-module"));
        QVERIFY(mappedFiles().contains(kNetModuleFile));
    }
};

QTEST_GUILESS_MAIN(TestNetworkModule)
#include "tst_network_module.moc"
