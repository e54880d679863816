// Windows: the session token sealed with DPAPI in the app's data folder, read back by another
// process (kavro.exe, as the app after a restart) that then talks to the account server with it.
#include "account/secret_store.h"
#include "core/app_paths.h"
#include "support/coro.h"
#include "support/loopback_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

using namespace kavro;
using test::HttpAnswer;
using test::LoopbackServer;

class TestSessionWin : public QObject {
    Q_OBJECT

    static QString secretsFile() { return AppPaths::secretsFile(); }

private slots:
    void initTestCase() {
        AppPaths::init(); // the real %LOCALAPPDATA%\KavroVPN of this Wine prefix
        QFile::remove(secretsFile());
    }
    void cleanupTestCase() { QFile::remove(secretsFile()); }

    void tokenSealedHereIsReadByTheNextProcess() {
        const std::string token = "tok-sealed-7f3a9c";
        test::run(SecretStore::platform()->write(Json{{"vpn_token", token}}));

        QFile sealed(secretsFile());
        QVERIFY(sealed.open(QIODevice::ReadOnly));
        const QByteArray bytes = sealed.readAll();
        QVERIFY(!bytes.isEmpty());
        QVERIFY2(!bytes.contains(QByteArray::fromStdString(token)), "token stored in the clear");
        QVERIFY(!bytes.contains("vpn_token"));

        LoopbackServer api;
        Json payload = Json::object();
        payload["user"] = Json{{"id", "u-1"}, {"email", "ann@example.org"}, {"displayName", "Ann"}};
        payload["slotsTotal"] = 5;
        payload["slotsUsed"] = 1;
        payload["nodes"] = Json::array();
        payload["configs"] = Json::array();
        api.on("GET", "/api/v1/app/sync", HttpAnswer::json(200, payload));

        QProcess kavro;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KAVRO_API_BASE"), api.url());
        kavro.setProcessEnvironment(env);
        kavro.start(
            QCoreApplication::applicationDirPath() + QStringLiteral("/kavro.exe"),
            {QStringLiteral("account"), QStringLiteral("status"), QStringLiteral("--json")});
        // The loopback server answers on this thread's event loop while kavro.exe runs.
        QTRY_VERIFY_WITH_TIMEOUT(kavro.state() == QProcess::NotRunning, 60000);
        // It ends with 1 all the same: no tunnel service answers on this machine's pipe.
        const QByteArray out = kavro.readAllStandardOutput();
        const Json status = Json::parse(out.toStdString(), nullptr, false);
        QVERIFY2(status.is_object(), out + kavro.readAllStandardError());
        QCOMPARE(QString::fromStdString(status.value("status", "")), QStringLiteral("signed_in"));

        QVERIFY(!api.requests().isEmpty());
        const QByteArray auth = api.requests().at(0).header("Authorization").value_or("");
        QCOMPARE(auth, QByteArray("Bearer ") + QByteArray::fromStdString(token));
    }
};

QTEST_GUILESS_MAIN(TestSessionWin)
#include "tst_session_win.moc"
