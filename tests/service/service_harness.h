#pragma once

// Runs the real kavrovpn-service binary and talks raw JSON lines to it over its Unix socket.

#include "core/json.h"
#include "support/test_util.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <sys/stat.h>

namespace kavro::test {

inline constexpr int kWaitMs = 5000;

inline const char* const kPrivA = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
inline const char* const kPrivB = "QJdj3wC9ZwGgcgGgnQo8vqKEwmZGE4qUODYp0dUfg2Q=";
inline const char* const kPeerA = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
inline const char* const kPeerB = "TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=";

inline QString conf(const QString& priv, const QString& peer, const QString& endpoint,
                    const QString& allowed = QStringLiteral("0.0.0.0/0, ::/0"),
                    const QString& extra = {}) {
    return QStringLiteral(
               "[Interface]\nPrivateKey = %1\nAddress = 10.8.0.2/32, fd00::2/128\n%5"
               "DNS = 1.1.1.1\n\n[Peer]\nPublicKey = %2\nEndpoint = %3\nAllowedIPs = %4\n")
        .arg(priv, peer, endpoint, allowed, extra);
}

// A vpn:// key: 4-byte big-endian length, then the zlib stream (qCompress writes exactly that).
inline QString vpnKey(const QString& text) {
    QByteArray packed = qCompress(text.toUtf8());
    return QStringLiteral("VPN://") +
           QString::fromLatin1(
               packed.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

inline QString str(const Json& j) {
    return j.is_string() ? QString::fromStdString(j.get<std::string>()) : QString();
}

// One client connection speaking the line protocol.
class Client {
public:
    explicit Client(const QString& path) {
        _socket.connectToServer(path);
        QVERIFY2(_socket.waitForConnected(kWaitMs), qPrintable(_socket.errorString()));
    }
    // A socket already connected (for instance under another account's uid).
    explicit Client(int fd) {
        QVERIFY2(_socket.setSocketDescriptor(fd), qPrintable(_socket.errorString()));
    }

    void sendLine(const QByteArray& line) {
        _socket.write(line);
        _socket.write("\n");
        while (_socket.bytesToWrite() > 0 && _socket.waitForBytesWritten(kWaitMs)) {
        }
    }

    // The next line from the service as JSON; discarded when none came in time.
    Json nextLine(int timeoutMs = kWaitMs) {
        QElapsedTimer t;
        t.start();
        while (!_socket.canReadLine()) {
            int left = timeoutMs - static_cast<int>(t.elapsed());
            if (left <= 0 || !_socket.waitForReadyRead(left))
                if (!_socket.canReadLine())
                    return Json(Json::value_t::discarded);
        }
        QByteArray line = _socket.readLine();
        return Json::parse(line.constBegin(), line.constEnd(), nullptr, false);
    }

    // Sends a request and returns its reply, skipping events that arrive in between.
    Json call(const std::string& cmd, const Json& args = Json::object(), int timeoutMs = kWaitMs) {
        int id = ++_nextId;
        Json req = {{"id", id}, {"cmd", cmd}, {"args", args}};
        sendLine(QByteArray::fromStdString(req.dump()));
        while (true) {
            Json line = nextLine(timeoutMs);
            if (line.is_discarded() || (line.is_object() && line.value("id", Json()) == Json(id)))
                return line;
        }
    }

    // The next event with this name (others are skipped); discarded on time-out.
    Json event(const std::string& name, int timeoutMs = kWaitMs) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            Json line = nextLine(timeoutMs - static_cast<int>(t.elapsed()));
            if (line.is_discarded())
                break;
            if (line.value("event", "") == name)
                return line["data"];
        }
        return Json(Json::value_t::discarded);
    }

    // Subscribes and takes the state the service greets a subscriber with; gives that state.
    Json subscribe() {
        Json r = call("subscribe", {{"topics", {"state", "stats", "configs", "routing"}}});
        if (r.value("ok", false) != true)
            return Json(Json::value_t::discarded);
        return event("state");
    }

    QLocalSocket& socket() { return _socket; }

private:
    QLocalSocket _socket;
    int _nextId = 0;
};

// Starts the service with a fresh socket and state folder and short sim times; stops it
// cleanly and keeps what it wrote on stderr.
class ServiceFixture {
protected:
    void setUp() {
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
        _socketPath = _dir->path() + QStringLiteral("/run/k.sock");
        _stateDir = _dir->path() + QStringLiteral("/state");
        start();
    }

    void tearDown() {
        stop();
        _dir.reset();
    }

    void start() {
        _proc = std::make_unique<QProcess>();
        if (_childSetup)
            _proc->setChildProcessModifier(_childSetup);
        _proc->start(
            test::binPath(QStringLiteral("kavrovpn-service")),
            QStringList{QStringLiteral("--socket"), _socketPath, QStringLiteral("--state-dir"),
                        _stateDir, QStringLiteral("--driver"), QStringLiteral("sim"),
                        QStringLiteral("--sim-step-ms"), QStringLiteral("60"),
                        QStringLiteral("--stats-ms"), QStringLiteral("50"),
                        // Other accounts are played here; who may control is tested on its own.
                        QStringLiteral("--tunnel-control"), QStringLiteral("any-account")} +
                (_testHooks ? QStringList{QStringLiteral("--test-hooks")} : QStringList{}) +
                _extraArgs);
        QVERIFY2(_proc->waitForStarted(kWaitMs), qPrintable(_proc->errorString()));
        QElapsedTimer t;
        t.start();
        while (!_proc->canReadLine() && t.elapsed() < kWaitMs)
            _proc->waitForReadyRead(100);
        QCOMPARE(QString::fromUtf8(_proc->readLine()).trimmed(),
                 QStringLiteral("listening on ") + _socketPath);
    }

    void stop() {
        if (!_proc)
            return;
        _proc->terminate();
        QVERIFY(_proc->waitForFinished(kWaitMs));
        _stderr = _proc->readAllStandardError();
        QCOMPARE(_proc->exitStatus(), QProcess::NormalExit);
        // A clean exit on SIGTERM; sanitizer reports would make this fail.
        QVERIFY2(_proc->exitCode() == 0, _stderr.constData());
        _proc.reset();
    }

    QString importOk(Client& c, const QString& text, const QString& name = {}) {
        Json args = {{"text", text.toStdString()}};
        if (!name.isEmpty())
            args["name"] = name.toStdString();
        Json r = c.call("import_conf", args);
        if (!r.value("ok", false))
            qWarning("import failed: %s", r.dump().c_str());
        return str(r["result"]["config"]["id"]);
    }

    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<QProcess> _proc;
    QStringList _extraArgs; // more service flags for the next start()
    bool _testHooks = true;
    std::function<void()> _childSetup; // runs in the service's process before it starts
    QString _socketPath;
    QString _stateDir;
    QByteArray _stderr;
};

} // namespace kavro::test
