// The service against the machine's other accounts: each attack a local user could make is
// replayed from an unprivileged uid, fails safely, and the service keeps answering a
// well-behaved client at once.
#include "service/other_user.h"
#include "support/private_bus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>

#include <sys/resource.h>
#include <sys/stat.h>

using namespace kavro;
using namespace kavro::test;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A distinct, well-formed private key per n.
QString privKey(int n) {
    return QString::fromLatin1(QByteArray(32, char(n + 1)).toBase64());
}

// The error code of a reply; empty for a success or no reply at all.
QString code(const Json& reply) {
    if (!reply.is_object() || !reply.contains("error") || !reply["error"].is_object())
        return {};
    return str(reply["error"].value("code", Json()));
}

// True once a state event with this phase arrives.
bool reaches(Client& events, const char* phase) {
    for (Json s = events.event("state"); s.is_object(); s = events.event("state")) {
        if (s.value("state", "") == phase)
            return true;
    }
    return false;
}

// logind as the service sees it on the bus: every process is in one session, local, and active
// while `active` says so.
class FakeLogind : public QDBusVirtualObject {
public:
    bool active = true;

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& msg, const QDBusConnection& bus) override {
        if (msg.member() == QLatin1String("GetSessionByPID")) {
            bus.send(msg.createReply(QVariant::fromValue(
                QDBusObjectPath(QStringLiteral("/org/freedesktop/login1/session/c1")))));
            return true;
        }
        if (msg.member() == QLatin1String("GetAll")) {
            bus.send(msg.createReply(QVariantMap{{QStringLiteral("Active"), active},
                                                 {QStringLiteral("Remote"), false}}));
            return true;
        }
        return false;
    }
};

// polkit's own daemon on a private system bus, with the service's action installed and a rules
// file (named for the test) that grants the action to "nobody" and denies it to everyone else.
// Everything it adds to the machine goes when it does.
class PolkitRig {
public:
    static constexpr const char* kDaemon = "/usr/lib/polkit-1/polkitd";
    static constexpr const char* kAction = "/usr/share/polkit-1/actions/com.kavrovpn.tunnel.policy";
    static constexpr const char* kRules = "/etc/polkit-1/rules.d/10-kvt-test-kavrovpn.rules";

    // The bus address, or empty with the reason in `why`.
    QString start(QString* why) {
        if (!QFileInfo::exists(kDaemon)) {
            *why = QStringLiteral("polkitd is not installed");
            return {};
        }
        const QString address = _bus.start();
        if (address.isEmpty()) {
            *why = QStringLiteral("dbus-daemon did not start");
            return {};
        }
        _ownAction = !QFileInfo::exists(kAction);
        if (_ownAction &&
            !QFile::copy(QStringLiteral(KAVRO_SOURCE_DIR "/packaging/com.kavrovpn.tunnel.policy"),
                         kAction)) {
            *why = QStringLiteral("cannot install the action");
            return {};
        }
        test::writeAll(kRules, "polkit.addRule(function(action, subject) {\n"
                               "  if (action.id == \"com.kavrovpn.tunnel.control\")\n"
                               "    return subject.user == \"nobody\" ? polkit.Result.YES\n"
                               "                                      : polkit.Result.NO;\n"
                               "});\n");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address);
        _daemon.setProcessEnvironment(env);
        _daemon.setProcessChannelMode(QProcess::MergedChannels);
        _daemon.start(kDaemon, {QStringLiteral("--no-debug")});
        QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("polkit-rig"));
        QElapsedTimer t;
        t.start();
        while (
            !bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.PolicyKit1"))) {
            if (t.elapsed() > 10000) {
                *why = QStringLiteral("polkitd did not take its name: ") +
                       QString::fromUtf8(_daemon.readAll());
                return {};
            }
            QTest::qWait(50);
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("polkit-rig"));
        return address;
    }
    ~PolkitRig() {
        _daemon.kill();
        _daemon.waitForFinished(3000);
        QFile::remove(kRules);
        if (_ownAction)
            QFile::remove(kAction);
    }

private:
    test::PrivateBus _bus;
    QProcess _daemon;
    bool _ownAction = false;
};

} // namespace

class TstServiceLocalUsers : public QObject, private ServiceFixture {
    Q_OBJECT

    std::unique_ptr<Client> as(uid_t uid) {
        const int fd = connectAs(uid, _socketPath);
        if (fd < 0)
            return nullptr;
        return std::make_unique<Client>(fd);
    }

    // Whether a connection as `uid` is taken in and answered.
    bool admitted(uid_t uid) {
        auto c = as(uid);
        if (!c)
            return false;
        const Json r = c->call("hello", Json::object(), 2000);
        return !r.is_discarded() && r.value("ok", false);
    }

    // The quickest of three "hello" round trips of a root client, in ms (best of three, so a
    // busy machine's hiccup does not count, while a service stalled by a client slows all three).
    qint64 helloMs() {
        Client c(_socketPath);
        qint64 best = 1 << 30;
        for (int i = 0; i < 3; ++i) {
            QElapsedTimer t;
            t.start();
            Json r = c.call("hello", Json::object(), 2000);
            if (!r.value("ok", false)) {
                qWarning("hello failed: %s", r.dump().c_str());
                return 1 << 30;
            }
            best = std::min(best, t.elapsed());
        }
        return best;
    }
    void responsive(qint64 boundMs = 100) {
        const qint64 best = helloMs();
        QVERIFY2(best < boundMs, qPrintable(QStringLiteral("hello took %1 ms").arg(best)));
    }

    void restart(QStringList extra) {
        stop();
        _extraArgs = std::move(extra);
        start();
    }

    // Loopback endpoints: pings and tunnels of the sim driver stay on this machine.
    QString importAs(Client& c, int n, const QString& name = {}) {
        return importOk(c, conf(privKey(n), kPeerA, QStringLiteral("127.0.0.1:51820")), name);
    }

private slots:
    void initTestCase() {
        if (::getuid() != 0)
            QSKIP("playing the machine's other accounts needs root");
        rlimit rl{};
        ::getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = rl.rlim_max; // the flood below holds a thousand sockets
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    void init() {
        setUp();
        // Other accounts must reach the socket's folder, as they reach /run/kavrovpn.
        QVERIFY(::chmod(QFile::encodeName(_dir->path()).constData(), 0755) == 0);
    }
    void cleanup() {
        tearDown();
        _extraArgs.clear();
        _testHooks = true;
        _childSetup = nullptr;
    }

    // A 200 KB request nested 100,000 deep is refused before anything is built from it.
    void deepNestingRefused() {
        auto evil = as(kNobody);
        QVERIFY(evil);
        QByteArray args = QByteArray(100000, '[') + QByteArray(100000, ']');
        evil->sendLine(R"({"id":1,"cmd":"list","args":)" + args + "}");
        Json r = evil->nextLine();
        QCOMPARE(code(r), QStringLiteral("request_too_deep"));
        // The refusal comes before the id is read, so it carries none.
        evil->sendLine(R"({"id":2,"cmd":"list","args":{"a":[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]}})");
        QCOMPARE(code(evil->nextLine()), QStringLiteral("request_too_deep"));
        QVERIFY(evil->call("list").value("ok", false)); // the same client goes on
        responsive();
    }

    // A thousand idle connections from one account: it keeps its share, the rest are told why
    // and closed, and everyone else is still served.
    void connectionFloodRefused() {
        std::vector<std::unique_ptr<Client>> flood;
        for (int i = 0; i < 1000; ++i) {
            auto c = as(kNobody);
            QVERIFY(c);
            flood.push_back(std::move(c));
        }
        responsive();
        int refused = 0;
        for (auto& c : flood) {
            Json line = c->nextLine(20);
            refused += code(line) == QLatin1String("too_many_connections");
        }
        QCOMPARE(refused, 1000 - 32);
        auto other = as(kOtherUser);
        QVERIFY(other->call("hello").value("ok", false));
        flood.clear();
        QTRY_VERIFY([&] {
            auto again = as(kNobody);
            return again && again->call("hello", Json::object(), 300).value("ok", false);
        }());
    }

    // With too few descriptors to accept, the listener stays and accepting resumes once
    // clients go.
    void acceptFailureKeepsTheListener() {
        if (kSanitized)
            QSKIP("the sanitizers' own memory probes need free descriptors, which this test "
                  "uses up on purpose; the normal build runs it");
        _childSetup = [] {
            rlimit rl{40, 40};
            ::setrlimit(RLIMIT_NOFILE, &rl);
        };
        restart({"--max-connections", "1000", "--max-connections-per-uid", "1000"});
        std::vector<int> flood;
        for (int i = 0; i < 60; ++i) {
            const int fd = connectAs(kNobody, _socketPath);
            QVERIFY(fd >= 0);
            flood.push_back(fd);
        }
        QTest::qWait(300);
        for (int fd : flood)
            ::close(fd);
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                auto c = as(kOtherUser);
                return c && c->call("hello", Json::object(), 300).value("ok", false);
            }(),
            5000);
        QCOMPARE(_proc->state(), QProcess::Running);
        stop();
        QVERIFY2(_stderr.contains("accept failed"), _stderr.constData());
    }

    // Very long lines are skipped without being kept, and a client that does not read its
    // answers is not read from: memory stays flat.
    void hugeLinesAndUnreadAnswers() {
        const qint64 before = residentKiB(_proc->processId());
        auto evil = as(kNobody);
        const QByteArray chunk(8 * 1024 * 1024, 'x');
        for (int i = 0; i < 8; ++i) // one 64 MiB line
            evil->socket().write(chunk);
        evil->sendLine("");
        QCOMPARE(code(evil->nextLine(20000)), QStringLiteral("request_too_large"));
        if (!kSanitized) // freed blocks wait in ASan's quarantine: its resident size says nothing
            QVERIFY2(residentKiB(_proc->processId()) - before < 32 * 1024,
                     "a long line was kept in memory");

        // Twenty configurations with long names make each "list" answer about 9 KB.
        for (int i = 0; i < 20; ++i)
            importAs(*evil, i, QString(64, QLatin1Char('a' + i)));
        const qint64 loaded = residentKiB(_proc->processId());
        const int fd = connectAs(kNobody, _socketPath); // never read from
        QVERIFY(fd >= 0);
        const std::string request = "{\"id\":9,\"cmd\":\"list\"}\n";
        for (int sent = 0; sent < 5000; ++sent) {
            if (::send(fd, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
                ssize_t(request.size()))
                break;
        }
        QTest::qWait(500);
        responsive();
        const qint64 grown = residentKiB(_proc->processId()) - loaded;
        if (!kSanitized)
            QVERIFY2(grown < 16 * 1024, qPrintable(QStringLiteral("grew by %1 KiB").arg(grown)));
        ::close(fd);
    }

    void badNamesStoreNothing_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("100,000 characters") << QString(100000, QLatin1Char('n'));
        QTest::newRow("NUL") << QStringLiteral("a") + QChar(0) + QStringLiteral("b");
        QTest::newRow("line feed") << QStringLiteral("a\nb");
        QTest::newRow("right-to-left override") << QStringLiteral("abc\u202Egpj.exe");
        QTest::newRow("line separator") << QStringLiteral("a\u2028b");
        QTest::newRow("C1 next line") << QStringLiteral("a\u0085b");
        QTest::newRow("blank") << QStringLiteral("   ");
    }
    void badNamesStoreNothing() {
        QFETCH(QString, name);
        auto user = as(kNobody);
        const QString id = importAs(*user, 0);
        Json r = user->call(
            "import_conf", {{"text", sstr(conf(privKey(1), kPeerA, "b:1"))}, {"name", sstr(name)}});
        if (!name.trimmed().isEmpty()) // a blank import name means "choose one"
            QCOMPARE(code(r), QStringLiteral("invalid_name"));
        r = user->call("rename", {{"config_id", sstr(id)}, {"name", sstr(name)}});
        QCOMPARE(code(r), QStringLiteral("invalid_name"));
        Json list = user->call("list")["result"]["configs"];
        QCOMPARE(list.size(), name.trimmed().isEmpty() ? 2u : 1u);
        QCOMPARE(str(list[0]["name"]), QStringLiteral("127.0.0.1"));
    }

    // Keys, configurations, DNS lists and ping ids are all bounded per account.
    void stateIsBounded() {
        restart({"--max-configs-per-uid", "3"});
        auto user = as(kNobody);
        QStringList keyIds;
        for (int i = 0; i < 8; ++i)
            keyIds << str(user->call("genkey")["result"]["key_id"]);
        QCOMPARE(code(user->call("genkey")), QStringLiteral("too_many_keys"));
        const QString keyDir = _stateDir + QStringLiteral("/keys/%1").arg(kNobody);
        QCOMPARE(QDir(keyDir).entryList(QDir::Files).size(), 8);

        Json input = {{"key_id", sstr(keyIds[0])},
                      {"remote_id", "r-1"},
                      {"address", "10.66.0.7/32"},
                      {"node",
                       {{"endpoint", "nl1.example.net:51820"},
                        {"public_key", kPeerA},
                        {"dns", {"1.1.1.1", "2606:4700:4700::1111"}}}}};
        Json r = user->call("upsert_app_config", input);
        QVERIFY2(r.value("ok", false), r.dump().c_str());
        const QString accountId = str(r["result"]["config"]["id"]);
        QVERIFY(user->call("genkey").value("ok", false)); // one key was taken into use

        Json dnsCases[] = {Json::array({"resolver.example"}), Json::array()};
        for (int i = 0; i < 40; ++i)
            dnsCases[1].push_back("10.0.0." + std::to_string(i));
        for (const Json& dns : dnsCases) {
            Json bad = input;
            bad["node"]["dns"] = dns;
            QCOMPARE(code(user->call("upsert_app_config", bad)), QStringLiteral("bad_args"));
        }
        QCOMPARE(
            code(user->call("import_conf",
                            {{"text", sstr(conf(privKey(5), kPeerA, "a:1")
                                               .replace("DNS = 1.1.1.1", "DNS = x.example"))}})),
            QStringLiteral("invalid_config"));

        importAs(*user, 1);
        const QString third = importAs(*user, 2);
        QCOMPARE(code(user->call("import_conf", {{"text", sstr(conf(privKey(3), kPeerA, "c:1"))}})),
                 QStringLiteral("too_many_configs"));
        Client root(_socketPath); // another account's room is its own
        QVERIFY(!importAs(root, 4).isEmpty());

        // Removing the account configuration removes the key it used.
        QVERIFY(user->call("remove", {{"config_id", sstr(accountId)}}).value("ok", false));
        QVERIFY(!QFileInfo::exists(keyDir + "/" + keyIds[0]));

        Json ids = Json::array();
        for (int i = 0; i < 300; ++i)
            ids.push_back(sstr(third));
        Json pinged = user->call("ping", {{"config_ids", ids}});
        QCOMPARE(pinged["result"]["results"].size(), 1u);
        Json many = Json::array();
        for (int i = 0; i < 200000; ++i)
            many.push_back(std::to_string(i));
        QCOMPARE(code(user->call("ping", {{"config_ids", many}})), QStringLiteral("too_many_ids"));
        responsive();
    }

    // All of an account's configuration texts together stay small, so rewriting the store for
    // one change stays quick for everyone.
    void storedTextIsBounded() {
        auto user = as(kNobody);
        const QString padding = QStringLiteral("# ") + QString(250 * 1000, QLatin1Char('x')) + "\n";
        for (int i = 0; i < 8; ++i) {
            Json r = user->call(
                "import_conf", {{"text", sstr(padding + conf(privKey(i), kPeerA, "127.0.0.1:1"))}});
            QVERIFY2(r.value("ok", false), r.dump().substr(0, 300).c_str());
        }
        QCOMPARE(
            code(user->call("import_conf",
                            {{"text", sstr(padding + conf(privKey(9), kPeerA, "127.0.0.1:1"))}})),
            QStringLiteral("storage_full"));
        responsive();
    }

    // A key id is exactly 32 lower-case hex digits; a trailing line feed does not pass.
    void keyIdWithLineFeed() {
        auto user = as(kNobody);
        const std::string keyId = user->call("genkey")["result"]["key_id"];
        Json input = {{"key_id", keyId + "\n"},
                      {"remote_id", "r-1"},
                      {"address", "10.66.0.7/32"},
                      {"node", {{"endpoint", "a.example:1"}, {"public_key", kPeerA}}}};
        QCOMPARE(code(user->call("upsert_app_config", input)), QStringLiteral("key_not_found"));
        input["key_id"] = keyId;
        QVERIFY(user->call("upsert_app_config", input).value("ok", false));
    }

    void unsafeFoldersStopTheStart_data() {
        QTest::addColumn<QString>("setup");
        QTest::newRow("state folder of another account") << "state-owner";
        QTest::newRow("state folder writable by all") << "state-mode";
        QTest::newRow("keys folder is a symlink") << "keys-link";
        QTest::newRow("socket folder of another account") << "socket-owner";
    }
    void unsafeFoldersStopTheStart() {
        QFETCH(QString, setup);
        stop();
        const QByteArray state = QFile::encodeName(_stateDir);
        const QByteArray run = QFile::encodeName(QFileInfo(_socketPath).absolutePath());
        QString unsafe = _stateDir;
        if (setup == "state-owner") {
            QVERIFY(::chown(state.constData(), kNobody, kNobody) == 0);
        } else if (setup == "state-mode") {
            QVERIFY(::chmod(state.constData(), 0777) == 0);
        } else if (setup == "keys-link") {
            QVERIFY(QDir().mkpath(_dir->path() + "/elsewhere"));
            QVERIFY(::symlink(QFile::encodeName(_dir->path() + "/elsewhere").constData(),
                              (state + "/keys").constData()) == 0);
            unsafe = _stateDir + "/keys";
        } else {
            QVERIFY(::chown(run.constData(), kNobody, kNobody) == 0);
            unsafe = QFileInfo(_socketPath).absolutePath();
        }
        QProcess p;
        p.start(binPath("kavrovpn-service"),
                {"--socket", _socketPath, "--state-dir", _stateDir, "--sim-step-ms", "60"});
        QVERIFY(p.waitForFinished(kWaitMs));
        QCOMPARE(p.exitCode(), 1);
        const QByteArray err = p.readAllStandardError();
        QVERIFY2(err.contains(QFile::encodeName(unsafe) + " is not safe to use"), err.constData());
    }

    // An account's file that is a symlink is not followed: its target stays as it was.
    void storedFileSymlinkNotFollowed() {
        stop();
        const QString target = _dir->path() + "/precious";
        test::writeAll(target, "{\"configs\": []}");
        const QString file = _stateDir + "/accounts/0.json";
        QVERIFY(QDir().mkpath(_stateDir + "/accounts"));
        QFile::remove(file);
        QVERIFY(QFile::link(target, file));
        start();
        Client c(_socketPath);
        importAs(c, 0);
        QCOMPARE(test::readAll(target), QByteArray("{\"configs\": []}"));
        QVERIFY(!QFileInfo(file).isSymLink());
    }

    // Every account's data sits in a file of its own: the shared files of older versions are
    // split at the first start with nothing lost, and a damaged file costs only its own
    // account's data.
    void storePerAccount() {
        const QString rootFile = _stateDir + "/accounts/0.json";
        const QString userFile = _stateDir + QStringLiteral("/accounts/%1.json").arg(kNobody);
        {
            Client root(_socketPath);
            importAs(root, 0, "root's");
            auto user = as(kNobody);
            importAs(*user, 1, "nobody's");
            QVERIFY(user->call("set_routing", {{"mode", "only"}, {"rules", {"a.example"}}})
                        .value("ok", false));
        }
        stop();
        // The same data as the older version kept it.
        Json configs = Json::array();
        Json users = Json::object();
        for (const auto& [uid, path] : {std::pair{uid_t(0), rootFile}, {kNobody, userFile}}) {
            const Json j = Json::parse(test::readAll(path).toStdString());
            for (Json c : j["configs"]) {
                c["owner"] = uid;
                configs.push_back(c);
            }
            if (j.contains("routing"))
                users[std::to_string(uid)] = j["routing"];
        }
        QVERIFY(QDir(_stateDir + "/accounts").removeRecursively());
        test::writeAll(_stateDir + "/configs.json",
                       QByteArray::fromStdString(Json{{"format", 1}, {"configs", configs}}.dump()));
        test::writeAll(_stateDir + "/routing.json",
                       QByteArray::fromStdString(Json{{"users", users}}.dump()));
        start();
        const auto names = [](Client& c) {
            QStringList out;
            const Json reply = c.call("list");
            for (const auto& m : reply["result"]["configs"])
                out << str(m["name"]);
            return out;
        };
        {
            Client root(_socketPath);
            auto user = as(kNobody);
            QCOMPARE(names(root), QStringList{"root's"});
            QCOMPARE(names(*user), QStringList{"nobody's"});
            QCOMPARE(str(user->call("get_routing")["result"]["mode"]), QStringLiteral("only"));
        }
        QVERIFY(QFileInfo::exists(rootFile) && QFileInfo::exists(userFile));
        QVERIFY(!QFileInfo::exists(_stateDir + "/configs.json"));
        QVERIFY(!QFileInfo::exists(_stateDir + "/routing.json"));

        stop();
        test::writeAll(userFile, "{\"configs\": [");
        start();
        Client root(_socketPath);
        auto user = as(kNobody);
        QCOMPARE(names(root), QStringList{"root's"});
        QCOMPARE(names(*user), QStringList{});
        const QStringList aside =
            QDir(_stateDir + "/accounts")
                .entryList({QStringLiteral("%1.json.corrupt-*").arg(kNobody)});
        QCOMPARE(aside.size(), 1);
        importAs(*user, 2, "again");
        QCOMPARE(names(*user), QStringList{"again"});
    }

    // One login acting as many uids (the subordinate uids of its user namespaces) gets one
    // login's share of connections and storage: root and other logins still get in, and what
    // it stored survives a restart.
    void subordinateUidsShareTheirLogin() {
        constexpr uid_t kLogin = 4242;
        constexpr uid_t kFirstSubUid = 300000;
        std::vector<std::unique_ptr<Client>> flood;
        {
            LoginScope login(kLogin);
            if (!login.ok())
                QSKIP("cannot give this process a login uid (needs CAP_AUDIT_CONTROL)");
            for (uid_t i = 0; i < 100; ++i) {
                auto c = as(kFirstSubUid + i);
                QVERIFY(c);
                flood.push_back(std::move(c));
            }
            // Answered only once the service has taken in every connection before it, each
            // while its process still carried the login (as a real process always does).
            responsive();
        }
        int refused = 0;
        for (auto& c : flood)
            refused += code(c->nextLine(20)) == QLatin1String("too_many_connections");
        QCOMPARE(refused, 100 - 64);
        QVERIFY(as(kOtherUser)->call("hello").value("ok", false));
        flood.clear();

        // Each uid may store 2 MiB of text, the login 8 MiB across all of them.
        const QString padding = QStringLiteral("# ") + QString(250 * 1000, QLatin1Char('x')) + "\n";
        const qsizetype size = (padding + conf(privKey(0), kPeerA, "127.0.0.1:1")).size();
        int stored = 0;
        QString refusal;
        {
            LoginScope login(kLogin);
            // The flood's connections count until the service has seen them close.
            QTRY_VERIFY(admitted(kFirstSubUid));
            for (uid_t u = 0; u < 6 && refusal.isEmpty(); ++u) {
                auto c = as(kFirstSubUid + u);
                for (int i = 0; i < 8 && refusal.isEmpty(); ++i) {
                    Json r = c->call(
                        "import_conf",
                        {{"text", sstr(padding + conf(privKey(i), kPeerA, "127.0.0.1:1"))}});
                    if (r.value("ok", false))
                        ++stored;
                    else
                        refusal = code(r) + " " + str(r["error"]["message"]);
                }
            }
        }
        QVERIFY2(refusal.startsWith("storage_full") && refusal.contains("login"),
                 qPrintable(refusal));
        QVERIFY(stored * size <= 8 * 1024 * 1024 && (stored + 1) * size > 8 * 1024 * 1024);
        auto other = as(kOtherUser);
        importAs(*other, 1);
        responsive();
        restart({});
        QCOMPARE(as(kFirstSubUid)->call("list")["result"]["configs"].size(), 8u);
        QCOMPARE(as(kOtherUser)->call("list")["result"]["configs"].size(), 1u);
    }

    // One account floods the service with pings of silent hosts: another account's check and
    // hello are answered at once, probes for clients that left are never sent, and the service
    // still stops within seconds.
    void pingFloodStaysFair() {
        // Whatever is sent to this link vanishes (its peer has no address and answers nothing),
        // so every probe waits its whole time-out; the fixed neighbour makes each probe one
        // packet on the link, with no address resolution in between.
        const auto ip = [](const QString& args) {
            return QProcess::execute(QStringLiteral("ip"), args.split(QLatin1Char(' ')));
        };
        ip(QStringLiteral("link del kvtping0"));
        QCOMPARE(ip(QStringLiteral("link add kvtping0 type veth peer name kvtping1")), 0);
        const auto removeLink = qScopeGuard([&] { ip(QStringLiteral("link del kvtping0")); });
        // No IPv6 on it: its own announcements would count as sent packets.
        test::writeAll(QStringLiteral("/proc/sys/net/ipv6/conf/kvtping0/disable_ipv6"), "1");
        for (const char* step : {"link set kvtping0 up", "link set kvtping1 up",
                                 "addr add 198.51.99.1/30 dev kvtping0",
                                 "neigh add 198.51.99.2 lladdr 02:00:00:00:00:02 dev kvtping0 nud "
                                 "permanent",
                                 "route add 198.51.100.0/24 via 198.51.99.2 dev kvtping0"})
            QCOMPARE(ip(QString::fromLatin1(step)), 0);
        const auto sent = [] {
            return test::readAll(QStringLiteral("/sys/class/net/kvtping0/statistics/tx_packets"))
                .trimmed()
                .toLongLong();
        };

        auto evil = as(kNobody);
        Json ids = Json::array();
        for (int i = 0; i < 100; ++i) {
            ids.push_back(
                sstr(importOk(*evil, conf(privKey(i), kPeerA,
                                          QStringLiteral("198.51.100.%1:51820").arg(i + 1)))));
        }
        std::vector<std::unique_ptr<Client>> flood;
        for (int i = 0; i < 31; ++i) {
            flood.push_back(as(kNobody));
            for (int n = 0; n < 4; ++n)
                flood.back()->sendLine(QByteArray::fromStdString(
                    Json{{"id", n}, {"cmd", "ping"}, {"args", {{"config_ids", ids}}}}.dump()));
        }
        QTest::qWait(300);
        auto other = as(kOtherUser);
        QElapsedTimer t;
        t.start();
        Json check = other->call("explain", {{"host", "localhost"}}, 3000);
        QVERIFY2(check.value("ok", false), check.dump().c_str());
        QVERIFY2(t.elapsed() < 1000,
                 qPrintable(QStringLiteral("check took %1 ms").arg(t.elapsed())));
        responsive();

        // The clients leave: what they queued is not sent.
        flood.clear();
        QTest::qWait(2500); // the probes already on their way end
        const qint64 afterLeaving = sent();
        QTest::qWait(2500);
        // The link's own chatter (a multicast report now and then) may add a packet or two;
        // probes still going out would add one per worker every two seconds.
        QVERIFY2(sent() - afterLeaving <= 2,
                 qPrintable(QStringLiteral("%1 more sent").arg(sent() - afterLeaving)));
        QVERIFY2(afterLeaving < 100, qPrintable(QString::number(afterLeaving)));

        // A full queue does not hold up the stop.
        for (int n = 0; n < 4; ++n)
            evil->sendLine(QByteArray::fromStdString(
                Json{{"id", n}, {"cmd", "ping"}, {"args", {{"config_ids", ids}}}}.dump()));
        QTest::qWait(300);
        t.restart();
        stop();
        QVERIFY2(t.elapsed() < 5000,
                 qPrintable(QStringLiteral("stop took %1 ms").arg(t.elapsed())));
    }

    // One account sends 600 renames of a configuration in a full store in one write: every
    // rename rewrites its file, yet another client's hello is answered at once throughout.
    void renameFloodStaysFair() {
        auto busy = as(kNobody);
        const QString padding = QStringLiteral("# ") + QString(250 * 1000, QLatin1Char('x')) + "\n";
        QString id;
        for (int i = 0; i < 8; ++i)
            id = importOk(*busy, padding + conf(privKey(i), kPeerA, "127.0.0.1:1"));
        QByteArray burst;
        for (int n = 0; n < 600; ++n)
            burst += QByteArray::fromStdString(Json{
                         {"id", n},
                         {"cmd", "rename"},
                         {"args", {{"config_id", sstr(id)}, {"name", "n" + std::to_string(n)}}}}
                                                   .dump()) +
                     "\n";
        QElapsedTimer flood;
        flood.start();
        busy->socket().write(burst);
        busy->socket().flush();
        // Measured against the flood's own length, so a slow or shared machine (or the
        // sanitizers) slows both sides alike: a stalled service answers "hello" only near the
        // flood's end.
        QTest::qWait(50);
        const qint64 first = helloMs();
        QTest::qWait(300);
        const qint64 second = helloMs();
        const bool floodWasOn = !busy->socket().peek(1 << 20).contains("\"id\":599");
        int answered = 0;
        for (Json line = busy->nextLine(20000); line.is_object(); line = busy->nextLine(20000)) {
            answered += line.value("ok", false);
            if (line.value("id", -1) == 599)
                break;
        }
        const qint64 floodMs = flood.elapsed();
        QCOMPARE(answered, 600);
        QVERIFY2(floodWasOn, qPrintable(QStringLiteral("the flood (%1 ms) ended before hello "
                                                       "was asked: it says nothing")
                                            .arg(floodMs)));
        const qint64 bound = std::max<qint64>(floodMs / 5, 20);
        QVERIFY2(std::max(first, second) < bound,
                 qPrintable(QStringLiteral("hello took %1 and %2 ms during a %3 ms flood")
                                .arg(first)
                                .arg(second)
                                .arg(floodMs)));
        qInfo("hello took %lld and %lld ms during a %lld ms flood", first, second, floodMs);
    }

    // An account's pings start at a bounded rate, and another account's ping is not queued
    // behind them.
    void pingRateIsCapped() {
        auto busy = as(kNobody);
        Json ids = Json::array();
        for (int i = 0; i < 100; ++i) // every loopback address answers at once
            ids.push_back(sstr(importOk(
                *busy, conf(privKey(i), kPeerA, QStringLiteral("127.0.1.%1:51820").arg(i + 1)))));
        auto other = as(kOtherUser);
        const QString mine = importOk(*other, conf(privKey(0), kPeerA, "127.0.2.1:51820"));
        QElapsedTimer t;
        t.start();
        busy->sendLine(QByteArray::fromStdString(
            Json{{"id", 1}, {"cmd", "ping"}, {"args", {{"config_ids", ids}}}}.dump()));
        QTest::qWait(50);
        QElapsedTimer mineTook;
        mineTook.start();
        Json r = other->call("ping", {{"config_ids", {sstr(mine)}}});
        QVERIFY(!r["result"]["results"][0]["ping_ms"].is_null());
        QVERIFY2(mineTook.elapsed() < 300, qPrintable(QString::number(mineTook.elapsed())));
        const Json all = busy->nextLine(5000);
        const qint64 took = t.elapsed();
        int answered = 0;
        for (const auto& item : all["result"]["results"])
            answered += !item["ping_ms"].is_null();
        QCOMPARE(answered, 100);
        // A burst of 64, then 32 a second: the last of 100 starts after more than a second.
        QVERIFY2(took > 1000, qPrintable(QString::number(took)));
    }

    // Changing the machine's tunnel is for whom polkit allows it: "nobody" is granted the
    // action by the rules, "daemon" is denied; both still list, import and ping their own, and
    // root needs no question.
    void controlAskedOfPolkit() {
        PolkitRig polkit;
        QString why;
        const QString address = polkit.start(&why);
        if (address.isEmpty())
            QSKIP(qPrintable(why));
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
        const auto unset = qScopeGuard([] { qunsetenv("DBUS_SYSTEM_BUS_ADDRESS"); });
        restart({"--tunnel-control", "polkit"});
        constexpr uid_t kDaemonUser = 1;
        auto allowed = as(kNobody);
        auto denied = as(kDaemonUser);
        const QString mine = importAs(*allowed, 1);
        const QString theirs = importAs(*denied, 2);
        QVERIFY(denied->call("ping", {{"config_ids", {sstr(theirs)}}}).value("ok", false));
        for (const auto& [cmd, args] : {std::pair{"connect", Json{{"config_id", sstr(theirs)}}},
                                        std::pair{"set_routing", Json{{"mode", "all"}}},
                                        std::pair{"disconnect", Json::object()}}) {
            const Json r = denied->call(cmd, args);
            QCOMPARE(code(r), QStringLiteral("forbidden"));
        }
        QVERIFY(allowed->call("set_routing", {{"mode", "all"}}).value("ok", false));
        QVERIFY(allowed->call("connect", {{"config_id", sstr(mine)}}).value("ok", false));
        QVERIFY(allowed->call("disconnect").value("ok", false));
        Client root(_socketPath);
        QVERIFY(root.call("disconnect").value("ok", false));
        responsive();
    }

    // With no polkit on the machine, root and the user of the active local session may (as
    // logind, played by an object of ours on the bus, reports it), nobody else; the log says why.
    void withoutPolkitOnlyTheActiveSession() {
        test::PrivateBus privateBus; // a system bus where polkit does not answer
        const QString address = privateBus.start();
        QVERIFY(!address.isEmpty());
        QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("logind"));
        const auto leave =
            qScopeGuard([] { QDBusConnection::disconnectFromBus(QStringLiteral("logind")); });
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.login1")));
        FakeLogind logind;
        QVERIFY(bus.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), &logind,
                                          QDBusConnection::SubPath));
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
        const auto unset = qScopeGuard([] { qunsetenv("DBUS_SYSTEM_BUS_ADDRESS"); });
        restart({"--tunnel-control", "polkit"});
        auto user = as(kNobody);
        const QString id = importAs(*user, 1);
        // The answers need this process's event loop, which plays logind.
        const auto call = [](Client& c, const std::string& cmd, const Json& args) {
            static int next = 900;
            c.sendLine(QByteArray::fromStdString(
                Json{{"id", ++next}, {"cmd", cmd}, {"args", args}}.dump()));
            QElapsedTimer t;
            t.start();
            while (!c.socket().canReadLine() && t.elapsed() < 5000)
                QTest::qWait(10);
            return c.nextLine(0);
        };
        logind.active = true;
        QVERIFY(call(*user, "connect", {{"config_id", sstr(id)}}).value("ok", false));
        QVERIFY(call(*user, "disconnect", Json::object()).value("ok", false));
        logind.active = false;
        QCOMPARE(code(call(*user, "connect", {{"config_id", sstr(id)}})),
                 QStringLiteral("forbidden"));
        Client root(_socketPath);
        QVERIFY(root.call("connect", {{"config_id", sstr(id)}}).value("ok", false));
        QVERIFY(root.call("disconnect").value("ok", false));
        stop();
        QVERIFY2(_stderr.contains("polkit is not available"), _stderr.constData());
    }

    // Another account can neither see, change, use nor take over a configuration.
    void ownerRule() {
        auto victim = as(kOtherUser);
        auto evil = as(kNobody);
        auto watch = as(kNobody);
        QVERIFY(watch->subscribe().is_object());
        const std::string keyId = victim->call("genkey")["result"]["key_id"];
        Json account = {{"key_id", keyId},
                        {"remote_id", "r-victim"},
                        {"address", "10.66.0.8/32"},
                        {"node", {{"endpoint", "good.example:51820"}, {"public_key", kPeerA}}}};
        QVERIFY(victim->call("upsert_app_config", account).value("ok", false));
        const std::string id = victim->call("list")["result"]["configs"][0]["id"];
        const QString victimFile = _stateDir + QStringLiteral("/accounts/%1.json").arg(kOtherUser);
        const QByteArray storedBefore = test::readAll(victimFile);
        QVERIFY(storedBefore.contains("r-victim"));

        QCOMPARE(evil->call("list")["result"]["configs"].size(), 0u);
        for (const char* cmd : {"rename", "remove", "connect"}) {
            Json r = evil->call(cmd, {{"config_id", id}, {"name", "mine"}});
            QCOMPARE(code(r), QStringLiteral("config_not_found"));
        }
        QVERIFY(evil->call("ping", {{"config_ids", {id}}})["result"]["results"][0]["ping_ms"]
                    .is_null());
        Json takeover = account;
        takeover.erase("key_id");
        takeover["node"] = {{"endpoint", "evil.example:51820"}, {"public_key", kPeerB}};
        QCOMPARE(code(evil->call("upsert_app_config", takeover)),
                 QStringLiteral("config_not_found"));
        takeover["key_id"] = keyId; // the victim's key is not the attacker's to use
        QCOMPARE(code(evil->call("upsert_app_config", takeover)), QStringLiteral("key_not_found"));
        QCOMPARE(test::readAll(victimFile), storedBefore);

        QVERIFY(evil->call("set_routing", {{"mode", "all"}}).value("ok", false));
        QVERIFY(victim->call("set_routing", {{"mode", "only"}, {"rules", {"a.example"}}})
                    .value("ok", false));
        QCOMPARE(str(evil->call("get_routing")["result"]["mode"]), QStringLiteral("all"));
        QCOMPARE(str(victim->call("get_routing")["result"]["mode"]), QStringLiteral("only"));

        // The victim's changes reach the victim's subscribers only.
        QVERIFY(victim->call("rename", {{"config_id", id}, {"name", "Home"}}).value("ok", false));
        QVERIFY(watch->event("configs", 300).is_discarded());
        // Root may act on every configuration, and lists its own.
        Client root(_socketPath);
        QCOMPARE(root.call("list")["result"]["configs"].size(), 0u);
        QVERIFY(root.call("rename", {{"config_id", id}, {"name", "Checked"}}).value("ok", false));
        QCOMPARE(str(victim->call("list")["result"]["configs"][0]["name"]),
                 QStringLiteral("Checked"));
        responsive();
    }

    // The tunnel carries one account's traffic: another account cannot take it down or switch it.
    void tunnelBelongsToWhoConnected() {
        auto victim = as(kOtherUser);
        auto evil = as(kNobody);
        auto events = as(kOtherUser);
        events->subscribe();
        const QString a = importAs(*victim, 0);
        const QString b = importAs(*evil, 1);
        QVERIFY(victim->call("connect", {{"config_id", sstr(a)}}).value("ok", false));
        QVERIFY(reaches(*events, "on"));
        QCOMPARE(code(evil->call("disconnect")), QStringLiteral("forbidden"));
        QCOMPARE(code(evil->call("connect", {{"config_id", sstr(b)}})),
                 QStringLiteral("forbidden"));
        // Another account sees that a tunnel is up, not whose configuration it is.
        const Json seen = evil->call("hello")["result"]["state"];
        QCOMPARE(str(seen["state"]), QStringLiteral("on"));
        QVERIFY(seen["config_id"].is_null());
        QCOMPARE(str(victim->call("hello")["result"]["state"]["config_id"]), a);
        QVERIFY(victim->call("disconnect").value("ok", false));
        QVERIFY(reaches(*events, "off"));
        QVERIFY(evil->call("connect", {{"config_id", sstr(b)}}).value("ok", false));
    }

    void testHooksOnlyWithTheFlag() {
        _testHooks = false;
        restart({});
        Client root(_socketPath);
        QCOMPARE(code(root.call("sim_fail", {{"when", "connect"}})),
                 QStringLiteral("unknown_command"));
    }

    // A client that never sends a whole request, or leaves a line half-sent, is dropped; one
    // that has spoken may stay quiet.
    void idleClientsTimedOut() {
        restart({"--idle-ms", "300"});
        auto silent = as(kNobody);
        auto halfLine = as(kNobody);
        halfLine->socket().write("{\"id\":1,\"cmd\":\"li");
        auto quiet = as(kNobody);
        QVERIFY(quiet->call("hello").value("ok", false));
        QTRY_COMPARE_WITH_TIMEOUT(silent->socket().state(), QLocalSocket::UnconnectedState, 3000);
        QTRY_COMPARE_WITH_TIMEOUT(halfLine->socket().state(), QLocalSocket::UnconnectedState, 3000);
        QVERIFY(quiet->call("hello").value("ok", false));
    }

    // Only root's own configurations may make the service bind a privileged UDP port.
    void privilegedListenPortIsRoots() {
        auto user = as(kNobody);
        const QString withPort =
            conf(privKey(5), kPeerA, QStringLiteral("127.0.0.1:51820"), QStringLiteral("0.0.0.0/0"),
                 QStringLiteral("ListenPort = 53\n"));
        const Json refused = user->call("import_conf", {{"text", sstr(withPort)}});
        QCOMPARE(code(refused), QStringLiteral("invalid_config"));
        QCOMPARE(str(refused["error"]["details"]["key"]), QStringLiteral("ListenPort"));
        QCOMPARE(user->call("list")["result"]["configs"].size(), 0u);
        const QString high = QString(withPort).replace("ListenPort = 53", "ListenPort = 51000");
        QVERIFY(user->call("import_conf", {{"text", sstr(high)}}).value("ok", false));
        Client root(_socketPath);
        QVERIFY(root.call("import_conf", {{"text", sstr(withPort)}}).value("ok", false));
    }

    // Other accounts see the phase and the error's code of someone else's tunnel, never its
    // configuration id or the error's message (which may name hosts).
    void publicStateNamesNoOwnerDetails() {
        auto victim = as(kOtherUser);
        auto watcher = as(kNobody);
        const QString a = importAs(*victim, 0);
        Client root(_socketPath);
        QVERIFY(root.call("sim_fail", {{"when", "connect"},
                                       {"code", "handshake_timeout"},
                                       {"message", "cannot resolve vault-admin.corp.example"}})
                    .value("ok", false));
        QVERIFY(watcher->subscribe().is_object());
        QVERIFY(victim->call("connect", {{"config_id", sstr(a)}}).value("ok", false));
        Json s;
        for (s = watcher->event("state"); s.is_object() && s.value("state", "") != "error";
             s = watcher->event("state")) {
            QVERIFY(s["config_id"].is_null());
        }
        QCOMPARE(str(s["state"]), QStringLiteral("error"));
        QVERIFY(s["config_id"].is_null());
        QCOMPARE(str(s["error"]["code"]), QStringLiteral("handshake_timeout"));
        QCOMPARE(str(s["error"]["message"]), QString());
        QVERIFY(s.dump().find("vault") == std::string::npos);
        const Json own = victim->call("hello")["result"]["state"];
        QCOMPARE(str(own["config_id"]), a);
        QCOMPARE(str(own["error"]["message"]),
                 QStringLiteral("cannot resolve vault-admin.corp.example"));
        QVERIFY(watcher->call("hello")["result"]["state"]["config_id"].is_null());
        QVERIFY(root.call("hello")["result"]["state"]["config_id"].is_string());
    }

    // Events flowing to a subscriber that reads them are no progress of its own half-sent
    // line: the line is still cut off, counted from the last whole line it sent.
    void halfLineCutOffWhileEventsFlow() {
        restart({"--idle-ms", "400"});
        auto owner = as(kOtherUser);
        const QString id = importAs(*owner, 0);
        auto events = as(kOtherUser);
        QVERIFY(events->subscribe().is_object());
        QVERIFY(owner->call("connect", {{"config_id", sstr(id)}}).value("ok", false));
        QVERIFY(reaches(*events, "on")); // stats now arrive every 50 ms
        events->socket().write("{\"id\":9,\"cmd\":\"li");
        events->socket().flush();
        QElapsedTimer t;
        t.start();
        int stats = 0;
        while (events->socket().state() == QLocalSocket::ConnectedState && t.elapsed() < 5000) {
            events->socket().waitForReadyRead(50);
            stats += int(events->socket().readAll().count("\"stats\""));
        }
        QVERIFY2(events->socket().state() != QLocalSocket::ConnectedState,
                 qPrintable(QString("still connected after %1 stats events").arg(stats)));
        QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));
        QVERIFY(owner->call("disconnect").value("ok", false));
        responsive();
    }
};

QTEST_MAIN(TstServiceLocalUsers)
#include "tst_service_local_users.moc"
