/*
 * Checks the client end of the pipe transport. The pure decisions (which server is trusted, what
 * is valid UTF-8, how a byte stream becomes lines) run on literal data, while opening, writing and
 * refusing run against real Unix sockets. A socket test typically forks a peer, waits for one byte
 * on a pipe that says the peer is listening, opens the connection and then reads the peer's exit
 * status, which carries the number of bytes received. Tests that need a second account are skipped
 * unless they run as root.
 */
#include "support/scripted_service.h"
#include "tunnel/pipe_transport.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kavro;

namespace {

// A server in a child process (so its identity can differ from ours): accepts one client,
// counts the bytes it receives until the client goes, and exits with min(count, 255).
pid_t forkCountingServer(const QString& path, uid_t runAs, int readyFd) {
    // Converted before the fork, so the child gets by with plain system calls and never touches
    // Qt.
    const QByteArray p = path.toUtf8();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // The group goes first: once the uid is unprivileged, the process may no longer change its
    // gid. Setup failures exit with 250 to 252, which cannot be mistaken for the counts the tests
    // expect, 0 and 6.
    if (runAs != getuid() && (setgid(runAs) != 0 || setuid(runAs) != 0))
        _exit(250);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The struct is zeroed and one byte is held back, so the path stays terminated whatever its
    // length.
    strncpy(addr.sun_path, p.constData(), sizeof addr.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0)
        _exit(251);
    // Sent only after listen() has succeeded: a parent that has read this byte can connect without
    // retrying, even if accept() has not been reached yet.
    const char one = 1;
    if (write(readyFd, &one, 1) != 1)
        _exit(252);
    const int client = accept(fd, nullptr, nullptr);
    long total = 0;
    char buf[4096];
    ssize_t n;
    // Ends when the client closes its side, so the exit status is final only after the connection
    // is gone.
    while ((n = read(client, buf, sizeof buf)) > 0)
        total += n;
    // An exit status keeps eight bits, so 256 bytes would look like 0 without the cap. _exit skips
    // the exit handlers and static destructors inherited from the test process.
    _exit(total > 255 ? 255 : int(total));
}

// A server that binds as root in a root-owned folder (so the socket file is root's), then
// becomes `runAs` before it listens: the kernel reports the listener's uid to clients.
// Accepts one client and exits with min(bytes received, 255).
pid_t forkServerBehindRootSocket(const QString& path, uid_t runAs, int readyFd) {
    const QByteArray p = path.toUtf8();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, p.constData(), sizeof addr.sun_path - 1);
    // Connecting to a Unix socket needs write permission on its file, and the file is root's here,
    // so the mode is opened up for the unprivileged client.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(p.constData(), 0666) != 0)
        _exit(251);
    // Has to stand between bind() and listen(): earlier, the socket file would not be root's;
    // later, the kernel would already have recorded root as the listener. The real, effective and
    // saved ids all change, so no root identity remains to return to.
    if (runAs != 0 && (setresgid(runAs, runAs, runAs) != 0 || setresuid(runAs, runAs, runAs) != 0))
        _exit(250);
    if (listen(fd, 4) != 0)
        _exit(251);
    const char one = 1;
    if (write(readyFd, &one, 1) != 1)
        _exit(252);
    const int client = accept(fd, nullptr, nullptr);
    long total = 0;
    char buf[4096];
    ssize_t n;
    while ((n = read(client, buf, sizeof buf)) > 0)
        total += n;
    _exit(total > 255 ? 255 : int(total));
}

// The app side as an unprivileged user: opens the pipe expecting a root service and writes one
// line when it trusts it. Exits 1 when trusted, 0 when refused.
pid_t forkClientAs(uid_t uid, const QString& path) {
    const std::string p = path.toStdString();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Dropped before the pipe is opened, so connecting and inspecting the server both happen with
    // this user's rights.
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
        _exit(250);
    // The expected path is not the binary the forked server really runs. The root service can
    // therefore be accepted only because this user cannot read its executable, which leaves the
    // uid to decide.
    PipeTarget target{p, "/opt/kavrovpn/kavrovpn-service", 0, {}};
    auto connection = PipeConnection::open(target);
    if (!connection)
        _exit(0);
    // 2 tells a trusted server whose write failed from both a refusal (0) and a success (1).
    _exit(connection->write("hello") ? 1 : 2);
}

// Blocks until the child ends and reaps it. A child ended by a signal gives -1, so a crash is not
// taken for a byte count.
int waitExit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// Each slot with the suffix _data fills a table, and Qt Test runs the slot of the same name once
// for each row.
class TestPipeTransport : public QObject {
    Q_OBJECT

private slots:
    // With server info present, the image path must match first, and then either the system
    // account or an owned pipe is enough. Without info, ownership of the pipe decides alone.
    void trustDecision_data() {
        QTest::addColumn<bool>("hasInfo");
        QTest::addColumn<QString>("image");
        QTest::addColumn<bool>("system");
        QTest::addColumn<bool>("owned");
        QTest::addColumn<bool>("caseless");
        QTest::addColumn<bool>("trusted");
        const QString svc = "C:\\Apps\\KavroVPN\\kavrovpn-service.exe";
        QTest::newRow("service as system") << true << svc << true << false << true << true;
        QTest::newRow("letter case ignored")
            << true << svc.toUpper() << true << false << true << true;
        // Same input as the row above except for caseless, so the flag alone turns the answer.
        QTest::newRow("case counts on posix")
            << true << svc.toUpper() << true << false << false << false;
        // Both system and owned are true here, so only the path can be the reason for refusal.
        QTest::newRow("other folder")
            << true << "C:\\Temp\\kavrovpn-service.exe" << true << true << true << false;
        QTest::newRow("not system, pipe not owned")
            << true << svc << false << false << true << false;
        QTest::newRow("not system, pipe owned") << true << svc << false << true << true << true;
        QTest::newRow("no info, owned") << false << "" << false << true << true << true;
        QTest::newRow("no info, not owned") << false << "" << false << false << true << false;
    }
    void trustDecision() {
        QFETCH(bool, hasInfo);
        QFETCH(QString, image);
        QFETCH(bool, system);
        QFETCH(bool, owned);
        QFETCH(bool, caseless);
        // A row without info becomes an absent value, not a ServerInfo with an empty image, which
        // would fail the path comparison.
        const std::optional<ServerInfo> info =
            hasInfo ? std::optional(ServerInfo{image.toStdString(), system}) : std::nullopt;
        QTEST(trustServer(info, owned, "C:\\Apps\\KavroVPN\\kavrovpn-service.exe", caseless),
              "trusted");
    }

    void utf8Validation_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        QTest::newRow("ascii") << QByteArray("{\"a\":1}") << true;
        QTest::newRow("cyrillic") << QString("привет").toUtf8() << true;
        QTest::newRow("emoji") << QByteArray("\xF0\x9F\x98\x80") << true;
        // The invalid rows each break a different rule: a continuation byte with no lead, a slash
        // spread over two bytes where one is enough, the surrogate U+D800, the value U+110000, and
        // a three-byte lead followed by too few bytes.
        QTest::newRow("lone continuation") << QByteArray("\x80") << false;
        QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << false;
        QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << false;
        QTest::newRow("past U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << false;
        QTest::newRow("truncated") << QByteArray("\xE2\x82") << false;
        QTest::newRow("latin1") << QByteArray("caf\xE9") << false;
    }
    void utf8Validation() {
        QFETCH(QByteArray, bytes);
        QTEST(isValidUtf8(std::string_view(bytes.constData(), bytes.size())), "valid");
    }

    // Whatever the read sizes, every line arrives once, whole and in order; a tail without a
    // line feed stays behind.
    void linesSplitAtEveryBoundary() {
        // Covers the odd cases at once: a carriage return stays in its line, an empty line is
        // still delivered, and the Cyrillic letters take two bytes each, so some cuts fall inside
        // a character.
        const QByteArray stream = "{\"id\":1}\n{\"event\":\"x\"}\r\n\nпривет\ntail";
        const QList<QByteArray> expected = {"{\"id\":1}", "{\"event\":\"x\"}\r", "", "привет"};
        // Cuts the 42 bytes into three pieces at a and b, both ends included, so pieces may be
        // empty: 946 pairs in all. With a = 8, for example, the second piece begins with the line
        // feed that completes the first line.
        for (int a = 0; a <= stream.size(); ++a) {
            for (int b = a; b <= stream.size(); ++b) {
                LineSplitter splitter;
                QList<QByteArray> got;
                // Returning true asks for the next line; false would stop the splitter.
                const auto take = [&](std::string line) {
                    got << QByteArray::fromStdString(line);
                    return true;
                };
                splitter.feed(stream.constData(), a, take);
                splitter.feed(stream.constData() + a, b - a, take);
                splitter.feed(stream.constData() + b, stream.size() - b, take);
                QCOMPARE(got, expected);
                // The four bytes of "tail".
                QCOMPARE(splitter.pending(), size_t(4));
            }
        }
    }

    void earlyStopKeepsTheRest() {
        LineSplitter splitter;
        QList<QByteArray> got;
        // Stops after each line, so every feed or drain hands over one line at most.
        const auto takeOne = [&](std::string line) {
            got << QByteArray::fromStdString(line);
            return false;
        };
        const QByteArray data = "one\ntwo\nthr";
        // feed() delivers "one" and reports the stop with false, but keeps the remaining bytes.
        // The first drain() delivers "two" and stops again; the second finds only "thr", calls
        // nothing and returns true.
        QVERIFY(!splitter.feed(data.constData(), data.size(), takeOne));
        QVERIFY(!splitter.drain(takeOne));
        QVERIFY(splitter.drain(takeOne)); // nothing complete left
        QCOMPARE(got, (QList<QByteArray>{"one", "two"}));
        QCOMPARE(splitter.pending(), size_t(3));
    }

    void requestChannelClosesForGood() {
        RequestChannel channel;
        channel.send("a");
        QCOMPARE(channel.receive().value(), std::string("a"));
        // The thread may already be waiting or may arrive after close(); both must end without a
        // value. If close() did not wake a waiting receiver, join() would hang.
        std::thread waiter([&] { QVERIFY(!channel.receive().has_value()); });
        channel.close();
        waiter.join();
        // A request sent after closing is dropped, not queued for a later receive().
        channel.send("late");
        QVERIFY(!channel.receive().has_value());
    }

    // An untrusted server gets its connection closed before a single byte is written.
    void untrustedServerGetsNoBytes_data() {
        QTest::addColumn<bool>("otherUser");
        QTest::addColumn<bool>("expectOwnExe");
        // The server runs under our own uid, so only the executable path is wrong.
        QTest::newRow("executable elsewhere") << false << false;
        QTest::newRow("not the service account") << true << true;
    }
    void untrustedServerGetsNoBytes() {
        QFETCH(bool, otherUser);
        QFETCH(bool, expectOwnExe);
        if (otherUser && getuid() != 0)
            QSKIP("running a server as another account needs root");
        QTemporaryDir dir;
        // A temporary folder is private to its owner; the server under the other account must be
        // able to create its socket in it.
        QVERIFY(chmod(dir.path().toUtf8().constData(), 0777) == 0);
        const QString path = dir.path() + "/svc.sock";
        int ready[2];
        QVERIFY(pipe(ready) == 0);
        const pid_t child = forkCountingServer(path, otherUser ? 65534 : getuid(), ready[1]);
        char byte;
        // Blocks until the child is listening, so a null result below means refusal and not a
        // server that was not up yet.
        QCOMPARE(read(ready[0], &byte, 1), ssize_t(1));

        PipeTarget target;
        target.pipePath = path.toStdString();
        // The child runs our own test binary: naming it makes the path check pass, so only the
        // account check can refuse.
        target.expectedServer = expectOwnExe ? QCoreApplication::applicationFilePath().toStdString()
                                             : "/opt/kavrovpn/kavrovpn-service";
        target.trustedUid = getuid();
        QVERIFY(PipeConnection::open(target) == nullptr);
        QCOMPARE(waitExit(child), 0); // the server saw the client come and go with no bytes
        close(ready[0]);
        close(ready[1]);
    }

    // All conditions must hold together: the peer's uid is the trusted one, the socket file has
    // the right owner and the folder is not writable by others. The executable can only refuse: a
    // readable path must match, an unreadable one is let pass.
    void unixTrust_data() {
        QTest::addColumn<int>("peerUid"); // -1: could not be read
        QTest::addColumn<QString>("exe"); // empty: not readable
        QTest::addColumn<bool>("socketOwned");
        QTest::addColumn<bool>("folderSafe");
        QTest::addColumn<bool>("trusted");
        QTest::newRow("root service") << 0 << "/opt/k/kavrovpn-service" << true << true << true;
        QTest::newRow("root, exe unreadable") << 0 << "" << true << true << true;
        QTest::newRow("root, other executable") << 0 << "/tmp/evil" << true << true << false;
        QTest::newRow("user peer behind root socket") << 1000 << "" << true << true << false;
        // A matching executable does not make up for the wrong uid, since any user can start the
        // service's binary.
        QTest::newRow("user peer with the right exe")
            << 1000 << "/opt/k/kavrovpn-service" << true << true << false;
        QTest::newRow("peer unknown") << -1 << "" << true << true << false;
        QTest::newRow("socket not root's") << 0 << "" << false << true << false;
        QTest::newRow("folder writable by others") << 0 << "" << true << false << false;
    }
    void unixTrust() {
        QFETCH(int, peerUid);
        QFETCH(QString, exe);
        QFETCH(bool, socketOwned);
        QFETCH(bool, folderSafe);
        // Fields left unset stand for what could not be read, which is not the same as uid 0 or an
        // empty path.
        UnixPeer peer;
        if (peerUid >= 0)
            peer.uid = unsigned(peerUid);
        if (!exe.isEmpty())
            peer.exe = exe.toStdString();
        QTEST(trustUnixServer(peer, socketOwned, folderSafe, 0, "/opt/k/kavrovpn-service"),
              "trusted");
    }

    // An unprivileged app cannot read a root process's executable: the peer's uid decides.
    // A user's server behind a root-owned socket is refused; the root service is trusted.
    void unprivilegedClientTrust_data() {
        QTest::addColumn<uint>("serverUid");
        QTest::addColumn<int>("clientExit");
        QTest::addColumn<int>("bytesSeen");
        QTest::newRow("another user's server") << 65533u << 0 << 0;
        // Six bytes: the five of "hello" and the line feed that write() adds.
        QTest::newRow("root's server") << 0u << 1 << 6;
    }
    void unprivilegedClientTrust() {
        QFETCH(uint, serverUid);
        if (getuid() != 0)
            QSKIP("running the client and the server as other accounts needs root");
        QTemporaryDir dir;
        // Others may pass through the folder to reach the socket but not write in it; a folder
        // writable by others would be refused on its own account.
        QVERIFY(chmod(dir.path().toUtf8().constData(), 0755) == 0); // root's, not writable
        const QString path = dir.path() + "/kavrovpn.sock";
        int ready[2];
        QVERIFY(pipe(ready) == 0);
        const pid_t server = forkServerBehindRootSocket(path, serverUid, ready[1]);
        char byte;
        QCOMPARE(read(ready[0], &byte, 1), ssize_t(1));
        struct stat st {};
        // Confirms the premise of both rows: the socket file is root's either way, so only the
        // listener's uid differs.
        QVERIFY(lstat(path.toUtf8().constData(), &st) == 0 && st.st_uid == 0);
        // The client is awaited first: its exit closes the connection, which lets the server
        // finish counting.
        QTEST(waitExit(forkClientAs(65534, path)), "clientExit");
        QTEST(waitExit(server), "bytesSeen"); // nothing reaches an untrusted server
        close(ready[0]);
        close(ready[1]);
    }

    void trustedServerGetsTheLine() {
        QTemporaryDir dir;
        const QString path = dir.path() + "/svc.sock";
        int ready[2];
        QVERIFY(pipe(ready) == 0);
        const pid_t child = forkCountingServer(path, getuid(), ready[1]);
        char byte;
        QCOMPARE(read(ready[0], &byte, 1), ssize_t(1));
        // The forked child shares our binary and uid, so both checks pass.
        PipeTarget target{path.toStdString(),
                          QCoreApplication::applicationFilePath().toStdString(),
                          getuid(),
                          {}};
        auto connection = PipeConnection::open(target);
        QVERIFY(connection != nullptr);
        QVERIFY(connection->write("hello"));
        // Closes the connection; while it stays open the server keeps reading and waitExit() would
        // never return.
        connection.reset();
        QCOMPARE(waitExit(child), 6);
        close(ready[0]);
        close(ready[1]);
    }

    void missingPipeGivesNothing() {
        PipeTarget target{"/nonexistent/kavrovpn.sock", "/x", getuid(), {}};
        QVERIFY(PipeConnection::open(target) == nullptr);
    }

    // A stopped worker closes its connection: the service sees the client go.
    void stoppedWorkerClosesItsConnection() {
        test::ScriptedService service;
        service.setHandler(test::ScriptedService::helloThen(nullptr));
        PipeTarget target{service.path().toStdString(),
                          QCoreApplication::applicationFilePath().toStdString(),
                          getuid(),
                          {}};
        // Atomic because the callback may run on the worker's thread while the test polls from its
        // own.
        std::atomic<int> ended = 0;
        std::atomic<bool> gotChannel = false;
        PipeWorker worker(PipeWorker::Kind::event, target, [&](WorkerMessage m) {
            if (std::holds_alternative<WorkerEnded>(m))
                ++ended;
            // An event worker must not offer a channel for requests; the last check relies on this
            // flag.
            if (std::holds_alternative<std::shared_ptr<RequestChannel>>(m))
                gotChannel = true;
        });
        // Waits for a live connection and its subscription, so that stop() has something to close.
        QTRY_COMPARE(service.clientCount(), 1);
        QTRY_COMPARE(service.requests().size(), 1);
        QCOMPARE(service.requests().front().dump(), PipeWorker::subscribeRequest());
        worker.stop();
        QTRY_COMPARE(service.clientCount(), 0);
        // The end is reported once, after a requested stop too.
        QTRY_COMPARE(ended.load(), 1);
        QVERIFY(!gotChannel);
    }
};

// The Q_OBJECT class is defined in this source file, so its generated moc code has to be included
// here as well.
QTEST_MAIN(TestPipeTransport)
#include "tst_pipe_transport.moc"
