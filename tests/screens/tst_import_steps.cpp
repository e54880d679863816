// The steps before a configuration reaches the service: the file rules, the clipboard rule and
// the checks of the text, each as one table.

#include "core/app_paths.h"
#include "core/app_settings.h"
#include "screens/configs/import_steps.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace kavro;

namespace {

const char* const kConf = "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
                          "Address = 10.8.0.2/32\n\n[Peer]\n"
                          "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                          "Endpoint = 192.0.2.1:51820\nAllowedIPs = 0.0.0.0/0\n";

// "text: …" for a text to go on with, "issue: …" for a problem.
template <typename T>
QString outcome(const std::variant<T, ConfigIssue>& result,
                const std::function<QString(const T&)>& show) {
    if (const auto* problem = std::get_if<ConfigIssue>(&result))
        return QStringLiteral("issue: ") + problem->message;
    return QStringLiteral("text: ") + show(std::get<T>(result));
}

} // namespace

class TestImportSteps : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;

    QString write(const QString& name, const QByteArray& bytes) {
        QFile f(_dir.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return f.fileName();
    }

private slots:
    void initTestCase() {
        AppPaths::initAt(_dir.filePath(QStringLiteral("home")));
        AppSettings::instance()->setLocale(QStringLiteral("en"));
    }

    void files_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("expected");
        const QString unreadable = QStringLiteral("issue: Could not read the file");
        const QString notText = QStringLiteral(
            "issue: This does not look like a config: the file is too large or not text");
        const QString ok = write("ok.conf", "[Interface]\n");
        QTest::newRow("a .conf file") << ok << "ok.conf"
                                      << "text: [Interface]\n";
        QTest::newRow("extension in capitals") << write("UP.CONF", "x") << "UP.CONF"
                                               << "text: x";
        QTest::newRow("another extension")
            << write("notes.txt", "[Interface]\n") << "notes.txt"
            << "issue: Choose a configuration file with the .conf extension";
        QTest::newRow("missing") << _dir.filePath("gone.conf") << "gone.conf" << unreadable;
        QDir(_dir.path()).mkdir(QStringLiteral("folder.conf"));
        QTest::newRow("a folder") << _dir.filePath("folder.conf") << "folder.conf" << unreadable;
        const QString fifo = _dir.filePath(QStringLiteral("pipe.conf"));
        ::mkfifo(QFile::encodeName(fifo).constData(), 0600);
        QTest::newRow("a pipe, never opened") << fifo << "pipe.conf" << unreadable;
        QTest::newRow("at the size limit")
            << write("full.conf", QByteArray(int(kMaxConfigFileBytes), 'a')) << "full.conf"
            << QStringLiteral("text: ") + QString(int(kMaxConfigFileBytes), QLatin1Char('a'));
        QTest::newRow("one byte over")
            << write("over.conf", QByteArray(int(kMaxConfigFileBytes) + 1, 'a')) << "over.conf"
            << notText;
        QTest::newRow("not UTF-8")
            << write("latin.conf", "Name = \xe9t\xe9\n") << "latin.conf" << notText;
        QTest::newRow("empty") << write("empty.conf", "") << "empty.conf"
                               << "text: ";
    }
    void files() {
        QFETCH(QString, path);
        QFETCH(QString, fileName);
        QFETCH(QString, expected);
        QCOMPARE(
            outcome<QString>(readConfigFile(path, fileName), [](const QString& t) { return t; }),
            expected);
    }

    void clipboard_data() {
        QTest::addColumn<QString>("clipboard");
        QTest::addColumn<QString>("expected");
        const QString empty =
            QStringLiteral("issue: The clipboard is empty. Copy a vpn:// key and try again");
        QTest::newRow("empty") << "" << empty;
        QTest::newRow("only spaces") << " \n\t" << empty;
        QTest::newRow("other text") << "hello"
                                    << "issue: The clipboard has no vpn:// key or config text";
        QTest::newRow("a key, trimmed") << "  VPN://abc \n"
                                        << "text: VPN://abc";
        QTest::newRow("config text") << "\n[Interface]\nX = 1\n"
                                     << "text: [Interface]\nX = 1";
    }
    void clipboard() {
        QFETCH(QString, clipboard);
        QFETCH(QString, expected);
        QCOMPARE(outcome<QString>(pastedConfig(clipboard), [](const QString& t) { return t; }),
                 expected);
    }

    void texts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected"); // "ok", "scripts" or "parse"
        const QString conf = QString::fromLatin1(kConf);
        QTest::newRow("a configuration") << conf << "ok";
        QTest::newRow("a command to run") << conf + "PostUp = rm -rf ~\n"
                                          << "scripts";
        QTest::newRow("a commented-out command") << conf + "# PostUp = rm -rf ~\n"
                                                 << "ok";
        QTest::newRow("no private key") << "[Interface]\nAddress = 10.8.0.2/32\n"
                                        << "parse";
        QTest::newRow("a broken key") << "vpn://!!!"
                                      << "parse";
    }
    void texts() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const std::variant<AwgConf, ConfigIssue> checked = checkedConfig(text);
        const auto* problem = std::get_if<ConfigIssue>(&checked);
        if (expected == QLatin1String("ok")) {
            QVERIFY2(!problem, problem ? qPrintable(problem->message) : "");
            QCOMPARE(std::get<AwgConf>(checked).peers.size(), 1u);
            return;
        }
        QVERIFY(problem);
        if (expected == QLatin1String("scripts"))
            QCOMPARE(*problem, scriptsIssue());
        else
            QVERIFY(*problem != scriptsIssue() && !problem->message.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestImportSteps)
#include "tst_import_steps.moc"
