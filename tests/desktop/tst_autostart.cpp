/*
 * Exercises the login autostart entry on a real disk: XDG_CONFIG_HOME is pointed at a temporary
 * folder, where the entry is written, rewritten and removed, and the resulting file is read back.
 * The quoting cases touch no file and compare the text built for a given path. The variable is
 * state of the whole process, so a test that points it elsewhere has to restore it for the tests
 * that follow.
 */
#include "desktop/autostart.h"
#include "desktop/memory_trim.h"
#include "support/test_util.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>
#include <system_error>

using namespace kavro;

class TestAutostart : public QObject {
    Q_OBJECT
    QTemporaryDir _config;

    QString entryPath() const { return _config.path() + "/autostart/KavroVPN.desktop"; }

private slots:
    void initTestCase() { qputenv("XDG_CONFIG_HOME", _config.path().toUtf8()); }

    void entryIsWrittenRewrittenAndRemoved() {
        const std::string exe = "/opt/Kavro VPN/KavroVPN";
        setStartupEntry(true, exe);
        const QByteArray first = test::readAll(entryPath());
        QVERIFY(first.contains("\nExec=\"/opt/Kavro VPN/KavroVPN\" --tray\n"));
        QVERIFY(first.startsWith("[Desktop Entry]\n"));
        setStartupEntry(true, exe); // again: same entry, no error
        QCOMPARE(test::readAll(entryPath()), first);
        QVERIFY(!QFile::exists(entryPath() + ".tmp"));
        setStartupEntry(false, exe);
        QVERIFY(!QFile::exists(entryPath()));
        setStartupEntry(false, exe); // nothing to remove is no failure
    }

    // The Exec line names exactly the executable, whatever its path holds.
    void execIsQuoted_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("exec");
        // Plain literals on purpose: moc misreads raw strings holding backslashes and quotes.
        QTest::newRow("spaces") << "/a b/c"
                                << "Exec=\"/a b/c\" --tray";
        // Two layers of escaping add up: quoting the argument turns " into \", then the desktop
        // file's string rules double that backslash, so the file holds /a\\"b.
        QTest::newRow("quote") << "/a\"b"
                               << "Exec=\"/a\\\\\"b\" --tray";
        QTest::newRow("dollar and backtick") << "/a$b`c"
                                             << "Exec=\"/a\\\\$b\\\\`c\" --tray";
        // The same two layers double a backslash twice, so one becomes four.
        QTest::newRow("backslash") << "/a\\b"
                                   << "Exec=\"/a\\\\\\\\b\" --tray";
        // A single % would start a field code such as %u, hence the doubling.
        QTest::newRow("percent") << "/100%/x"
                                 << "Exec=\"/100%%/x\" --tray";
    }
    void execIsQuoted() {
        QFETCH(QString, path);
        QFETCH(QString, exec);
        const QString entry = QString::fromStdString(autostartEntry(path.toStdString()));
        QVERIFY2(entry.split('\n').contains(exec), qPrintable(entry));
        QCOMPARE(QString::fromStdString(startupCommand(path.toStdString())),
                 '"' + path + "\" --tray");
    }

    void unwritableFolderFails() {
        QTemporaryDir blocked;
        test::writeAll(blocked.path() + "/autostart", "a file where the folder should be");
        // A plain file already holds the name "autostart", so the folder cannot be created,
        // whatever the permissions.
        qputenv("XDG_CONFIG_HOME", blocked.path().toUtf8());
        QVERIFY_THROWS_EXCEPTION(std::system_error, setStartupEntry(true, "/x"));
        qputenv("XDG_CONFIG_HOME", _config.path().toUtf8());
    }

    void trimNeverFails() {
        QByteArray touched(32 << 20, 'x');
        trimWorkingSet();
        QCOMPARE(touched.back(), 'x');
    }
};

QTEST_MAIN(TestAutostart)
#include "tst_autostart.moc"
