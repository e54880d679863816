#include "host/single_instance.h"
#include "support/test_util.h"

#include <QApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

using namespace kavro;

namespace {

// Exit codes of this program started again as the second copy.
constexpr int kSawAnother = 3;
constexpr int kWasFirst = 4;

QProcessEnvironment isolated(const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", home + "/run");
    env.insert("XDG_DATA_HOME", home + "/data");
    env.insert("XDG_CONFIG_HOME", home + "/config");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    return env;
}

} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT

private slots:
    // The second copy reaches the first over the local socket; the first shows its window.
    void secondCopyShowsTheFirstAndEnds() {
        QTemporaryDir folder;
        SingleInstance first(folder.path());
        QCOMPARE(first.claim(), SingleInstance::Claim::first);
        QWidget window;
        connect(&first, &SingleInstance::activationRequested, &window,
                [&] { SingleInstance::bringToFront(&window); });
        window.showMinimized();
        window.hide();
        QVERIFY(!window.isVisible());

        QProcess second;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KAVRO_SECOND_COPY", folder.path());
        second.setProcessEnvironment(env);
        second.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(second.waitForStarted());
        // The event loop must run for the first copy to answer.
        QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 10000);
        QCOMPARE(second.exitCode(), kSawAnother);
        QVERIFY(window.isVisible());
        QVERIFY(!window.isMinimized());
    }

    void crashedCopyLeavesNoLock() {
        QTemporaryDir folder;
        // A copy that died without cleaning up leaves its lock and socket files behind.
        test::writeAll(folder.path() + "/KavroVPN.socket", "stale");
        test::writeAll(folder.path() + "/KavroVPN.lock", "999999\ntst_single_instance\n" +
                                                             QSysInfo::machineHostName().toUtf8() +
                                                             "\n");
        SingleInstance copy(folder.path());
        QCOMPARE(copy.claim(), SingleInstance::Claim::first);
    }

    // The real executable: a second start while the first runs hidden ends with 0 at once
    // and leaves the first running.
    void secondExecutableExitsWithZero() {
        QTemporaryDir home;
        QDir().mkpath(home.path() + "/run");
        // A runtime folder must be private to the user, or Qt looks elsewhere.
        QFile::setPermissions(home.path() + "/run",
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString app = test::binPath("KavroVPN");
        QProcess first;
        first.setProcessEnvironment(isolated(home.path()));
        first.start(app, {"--tray"});
        QVERIFY(first.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(home.path() + "/run/KavroVPN.socket"), 15000);

        QProcess second;
        second.setProcessEnvironment(isolated(home.path()));
        second.start(app, {});
        QVERIFY(second.waitForFinished(15000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(first.state(), QProcess::Running);
        first.kill();
        first.waitForFinished();
    }
};

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsSet("KAVRO_SECOND_COPY")) {
        QCoreApplication app(argc, argv);
        SingleInstance copy(qEnvironmentVariable("KAVRO_SECOND_COPY"));
        return copy.claim() == SingleInstance::Claim::another ? kSawAnother : kWasFirst;
    }
    QApplication app(argc, argv);
    TestSingleInstance test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_single_instance.moc"
