/*
 * Runs the `kavro` program's commands and checks what they print and which exit code they give.
 * The `check`, `decode` and wrong-usage tests start the built executable through `kavroCli`, which
 * feeds its input and hands back exit code, stdout and stderr apart. The service commands are
 * instead called inside the test process through `cli::runServiceCommand`, with a `PipeBackend`
 * talking to a service the test starts itself. In that test the steps build on each other: the
 * config imported first is the one later listed, connected, pinged and disconnected.
 */
#include "service_commands.h"
#include "support/coro.h"
#include "support/service_process.h"
#include "support/test_util.h"
#include "support/vpn_key.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace kavro;
using test::run;
using test::vpnKey;

namespace {

const QByteArray kPeer = "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                         "Endpoint = 127.0.0.1:51820\nAllowedIPs = 0.0.0.0/0\n";
const QByteArray kIface = "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
                          "Address = 10.8.0.2/32\n";

struct Result {
    int code;
    QByteArray out;
    QByteArray err;
};

// Blocks without turning this process's event loop, which is enough here because the child needs
// nothing from the test while it runs. A child that outlives the 20 s limit gives code -1 and an
// explanation in `err`, so the comparison that follows fails with a readable reason.
Result kavroCli(const QStringList& args, const QByteArray& input = {}) {
    QProcess p;
    p.start(test::binPath("kavro"), args);
    p.write(input);
    // Ends the child's stdin once the buffered input is written. Without it `check -` would wait
    // for more input until the time limit.
    p.closeWriteChannel();
    if (!p.waitForFinished(20000)) {
        p.kill();
        // `kill` only asks for the end; this waits for it, so that `p` is not destroyed with its
        // process still running.
        p.waitForFinished();
        return {-1, {}, "still running after 20 s"};
    }
    return {p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
}

} // namespace

class TestCli : public QObject {
    Q_OBJECT

private slots:
    // Each row holds an input, the exit code and the JSON text expected. The JSON is compared as
    // bytes, so the order of its keys counts as well as their values. Settings placed between
    // `kIface` and `kPeer` fall into the [Interface] section.
    void checkReportsVersionOrError_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("wireguard")
            << kIface + kPeer << 0
            << QByteArray(
                   R"({"ok":true,"version":"wg","endpoint":"127.0.0.1:51820","addresses":["10.8.0.2/32"],"peers":1})");
        // The same peer appended twice counts as two, though both have the same public key.
        QTest::newRow("awg 1.0")
            << kIface + "Jc = 4\nS1 = 10\nS2 = 20\n" + kPeer + kPeer << 0
            << QByteArray(
                   R"({"ok":true,"version":"1.0","endpoint":"127.0.0.1:51820","addresses":["10.8.0.2/32"],"peers":2})");
        // `Jc` also stands in the 1.0 row; the added `I1` is what lifts the answer to 1.5.
        QTest::newRow("awg 1.5")
            << kIface + "Jc = 4\nI1 = <b 0xabcd><r 10>\n" + kPeer << 0
            << QByteArray(
                   R"({"ok":true,"version":"1.5","endpoint":"127.0.0.1:51820","addresses":["10.8.0.2/32"],"peers":1})");
        QTest::newRow("awg 2.0")
            << kIface + "S3 = 20\nH1 = 100-200\n" + kPeer << 0
            << QByteArray(
                   R"({"ok":true,"version":"2.0","endpoint":"127.0.0.1:51820","addresses":["10.8.0.2/32"],"peers":1})");
        QTest::newRow("awg 3.1")
            << kIface + "RandomTrailers = on\n" + kPeer << 0
            << QByteArray(
                   R"({"ok":true,"version":"3.1","endpoint":"127.0.0.1:51820","addresses":["10.8.0.2/32"],"peers":1})");
        // Wraps the same text as the first row and expects the same JSON, so a key and a plain
        // file must lead to one result.
        QTest::newRow("key")
            << vpnKey(kIface + kPeer) << 0
            << QByteArray(
                   R"({"ok":true,"version":"wg","endpoint":"127.0.0.1:51820","addresses":["10.8.0.2/32"],"peers":1})");
        QTest::newRow("missing public key")
            << kIface + "[Peer]\nEndpoint = a:1\n"
            << 1
            << QByteArray(
                   R"({"ok":false,"code":"missing_key","key":"PublicKey","line":4,"message":"PublicKey is required in [Peer]"})");
        QTest::newRow("lines counted from the file's start")
            << "\n  \n" + kIface + "[Peer]\nEndpoint = a:1\n"
            << 1
            << QByteArray(
                   R"({"ok":false,"code":"missing_key","key":"PublicKey","line":6,"message":"PublicKey is required in [Peer]"})");
        QTest::newRow("key after blank lines")
            << "\n\n  " + vpnKey(kIface + kPeer) << 0
            << QByteArray(
                   R"({"ok":true,"version":"wg","endpoint":"127.0.0.1:51820","addresses":["10.8.0.2/32"],"peers":1})");
        // Nothing in the file can be pointed at, so `line` is null while `key` carries the
        // section's name.
        QTest::newRow("no interface")
            << kPeer << 1
            << QByteArray(
                   R"({"ok":false,"code":"missing_key","key":"Interface","line":null,"message":"No [Interface] section"})");
        QTest::newRow("awg 3")
            << kIface + "Itime = 5\n" + kPeer << 1
            << QByteArray(
                   R"({"ok":false,"code":"unsupported_version","key":"Itime","line":4,"message":"Itime belongs to AmneziaWG 3, which is not supported"})");
        QTest::newRow("scripts first")
            << kIface + "PostUp = rm -rf x\nMTU = 1\n" + kPeer << 1
            << QByteArray(
                   R"({"ok":false,"code":"scripts_forbidden","key":"PostUp","line":4,"message":"PostUp/PreUp/PostDown/PreDown commands are not accepted"})");
        QTest::newRow("bad key")
            << QByteArray("vpn://@@@") << 1
            << QByteArray("{\"ok\":false,\"code\":\"bad_vpn_url\",\"key\":null,\"line\":null,"
                          "\"message\":\"vpn:/"
                          "/ is not valid base64url\"}");
    }
    void checkReportsVersionOrError() {
        QFETCH(QByteArray, input);
        QFETCH(int, code);
        QFETCH(QByteArray, json);
        QTemporaryDir dir;
        test::writeAll(dir.path() + "/x.conf", input);
        // The JSON goes to stdout for a rejected config too; only the exit code, 1 instead of 0,
        // tells the outcomes apart. Trimming removes the line end after the JSON.
        const Result fromFile = kavroCli({"check", dir.path() + "/x.conf"});
        QCOMPARE(fromFile.out.trimmed(), json);
        QCOMPARE(fromFile.code, code);
        // The same input through stdin must give the same JSON, so messages and line numbers may
        // not depend on where the text came from.
        QCOMPARE(kavroCli({"check", "-"}, input).out.trimmed(), json);
    }

    void decodePrintsTheConfig() {
        const Result r = kavroCli({"decode", QString::fromLatin1(vpnKey(kIface + kPeer))});
        QCOMPARE(r.code, 0);
        // Compared without trimming: the decoded config must come back byte for byte, with no
        // extra newline. Errors of `decode` go to stderr, unlike the JSON errors of `check`.
        QCOMPARE(r.out, kIface + kPeer);
        const Result bad = kavroCli({"decode", "vpn://"});
        QCOMPARE(bad.code, 1);
        QVERIFY(bad.err.contains("Empty vpn:// string"));
    }

    void badArgumentsShowUsage_data() {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("nothing") << QStringList{};
        QTest::newRow("unknown") << QStringList{"frobnicate"};
        QTest::newRow("check without file") << QStringList{"check"};
        QTest::newRow("check two files") << QStringList{"check", "a", "b"};
        QTest::newRow("account alone") << QStringList{"account"};
        QTest::newRow("account unknown") << QStringList{"account", "frobnicate"};
        // `--json` is accepted only after `status`: before the subcommand, as here, or after
        // `sync`, as below, it is misuse.
        QTest::newRow("account flag first") << QStringList{"account", "--json", "status"};
        QTest::newRow("account unknown flag") << QStringList{"account", "status", "--yaml"};
        QTest::newRow("account flag elsewhere") << QStringList{"account", "sync", "--json"};
        QTest::newRow("account extra") << QStringList{"account", "signout", "now"};
        QTest::newRow("status extra") << QStringList{"status", "now"};
        QTest::newRow("list flag") << QStringList{"list", "--all"};
        QTest::newRow("connect two") << QStringList{"connect", "a", "b"};
        QTest::newRow("disconnect extra") << QStringList{"disconnect", "a"};
        QTest::newRow("watch flag") << QStringList{"watch", "--json"};
        QTest::newRow("ping flag") << QStringList{"ping", "--all"};
        QTest::newRow("import nothing") << QStringList{"import"};
        QTest::newRow("import name without value") << QStringList{"import", "a.conf", "--name"};
        QTest::newRow("import two files") << QStringList{"import", "a.conf", "b.conf"};
    }
    // A wrong command line is told at once, before any service or server is asked.
    void badArgumentsShowUsage() {
        QFETCH(QStringList, args);
        QElapsedTimer clock;
        clock.start();
        const Result r = kavroCli(args);
        // Code 2 marks a wrong command line, as opposed to 1 for a command that was understood but
        // failed. The usage text goes to stderr and stdout stays empty, so a caller reading the
        // output gets no stray text.
        QCOMPARE(r.code, 2);
        QVERIFY2(clock.elapsed() < 5000, "took longer than a wrong command line should");
        QVERIFY2(r.err.contains("usage: kavro"), r.err.constData());
        QVERIFY(r.out.isEmpty());
    }

    void missingFileFails() {
        const Result r = kavroCli({"check", "/nonexistent/x.conf"});
        // An unreadable file is reported as text on stderr, not as the JSON that `check` prints
        // for a bad config.
        QCOMPARE(r.code, 1);
        QVERIFY(r.err.contains("cannot read"));
    }

    // The service commands, driven against the real service on a socket of the test's own.
    void serviceCommands() {
        // Declared before `backend`, so it is destroyed after it and the service outlives its
        // client.
        test::ServiceProcess service;
        QVERIFY(service.start());
        PipeBackend backend(service.target());
        QList<Json> out;
        QStringList err;
        // Empties both lists before each command, so the checks below see the last command's
        // output alone. Every line printed as output has to parse as JSON. `run` returns when the
        // coroutine is done, which keeps the captured references valid throughout.
        const auto cmd = [&](const QString& command, QStringList args = {}) {
            out.clear();
            err.clear();
            return run(cli::runServiceCommand(
                backend, command, std::move(args),
                [&](const std::string& l) { out << Json::parse(l); },
                [&](const std::string& e) { err << QString::fromStdString(e); }));
        };
        QTemporaryDir dir;
        test::writeAll(dir.path() + "/a.conf", "\n" + kIface + kPeer + "\n");

        QCOMPARE(cmd("import", {dir.path() + "/a.conf", "--name", "Home"}), 0);
        QCOMPARE(out.front()["name"], "Home");
        // Copied out because the next `cmd` clears `out`.
        const std::string id = out.front()["id"];
        // The second import leaves out `--name` and is still a duplicate, so a different name does
        // not make the same config a new one. The list afterwards must still have one entry.
        QCOMPARE(cmd("import", {dir.path() + "/a.conf"}), 1);
        QVERIFY(err.front().startsWith("duplicate: "));
        QCOMPARE(cmd("list"), 0);
        QCOMPARE(out.front().size(), size_t(1));
        // With no argument `connect` takes the one config there is. It prints each state as a line
        // and returns after "on", so exactly two lines are expected.
        QCOMPARE(cmd("connect"), 0);
        QCOMPARE(out.size(), 2);
        QCOMPARE(out[0]["data"]["state"], "connecting");
        QCOMPARE(out[1]["data"]["state"], "on");
        QCOMPARE(out[1]["data"]["config_id"], id);
        QCOMPARE(cmd("status"), 0);
        QCOMPARE(out.front()["state"], "on");
        QCOMPARE(cmd("ping"), 0);
        // The ping reply is keyed by config id. A missing id would read as null here and fail the
        // check.
        QVERIFY(out.front()[id].is_number());
        QCOMPARE(cmd("disconnect"), 0);
        // Looks at the last line only, since other states may be printed on the way to "off".
        QCOMPARE(out.back()["data"]["state"], "off");
        QCOMPARE(cmd("connect", {"nope"}), 1);
        QVERIFY(err.front().startsWith("config_not_found: "));
        // This service announces no kill switch: asked for one, the tool says so.
        QCOMPARE(cmd("killswitch", {"status"}), 1);
        QCOMPARE(err, QStringList{"unsupported: this tunnel service has no kill switch"});
        // The argument check needs no backend: it returns the message for a wrong form or nullopt
        // for a right one. `on` passes it even though this service has no kill switch, because
        // support is a matter for the command itself.
        QCOMPARE(cli::serviceCommandMisuse("killswitch", {"maybe"}),
                 std::optional(QStringLiteral("killswitch takes on, off or status")));
        QCOMPARE(cli::serviceCommandMisuse("killswitch", {"on"}), std::nullopt);
    }

    void serviceDownIsAnError() {
        // No service listens on this path, so the failure must come back as code 1 and one
        // message, not as an exception or a hang.
        PipeBackend backend(PipeTarget{"/nonexistent.sock", "/x", 0, {}});
        QString err;
        const int code = run(cli::runServiceCommand(
            backend, "status", {}, [](const std::string&) {},
            [&](const std::string& e) { err = QString::fromStdString(e); }));
        QCOMPARE(code, 1);
        QCOMPARE(err, QStringLiteral("unavailable: KavroVPN service is not running"));
    }
};

QTEST_MAIN(TestCli)
#include "tst_cli.moc"
