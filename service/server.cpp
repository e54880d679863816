#include "server.h"

#include "commands.h"
#include "fs_util.h"
#include "request.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kavro {

namespace {

constexpr qint64 kReadChunk = 64 * 1024;
constexpr int kResumeAcceptMs = 100;
// What one connection may take of the event loop before the others get their turn.
constexpr int kLinesPerTurn = 8;
constexpr qint64 kTurnMs = 10;

std::string dumpLine(const Json& message) {
    std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    text.push_back('\n');
    return text;
}

std::optional<Caller> peerOf(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::nullopt;
    Caller caller;
    caller.uid = cred.uid;
    caller.pid = cred.pid;
    caller.login = cred.uid;
    // Unset (all ones) outside a login, or unreadable when the peer is already gone.
    QFile f(QStringLiteral("/proc/%1/loginuid").arg(cred.pid));
    if (f.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const uint login = f.read(16).trimmed().toUInt(&ok);
        if (ok && login != static_cast<uint>(-1))
            caller.login = static_cast<uid_t>(login);
    }
    return caller;
}

// True when a service answers on the socket at `path`.
bool answers(const QString& path) {
    QLocalSocket probe;
    probe.connectToServer(path);
    return probe.waitForConnected(500);
}

} // namespace

Connection::Connection(int fd, const Caller& caller, Commands& commands, const Limits& limits,
                       QObject* parent)
    : QObject(parent), _socket(new QLocalSocket(this)), _caller(caller), _commands(commands),
      _limits(limits) {
    _caller.connection = this;
    // A small read buffer: when we stop reading, the kernel's buffer fills and the client waits.
    _socket->setReadBufferSize(kReadChunk);
    _socket->setSocketDescriptor(fd);
    connect(_socket, &QLocalSocket::readyRead, this, &Connection::readLines);
    connect(_socket, &QLocalSocket::bytesWritten, this, [this] {
        restartIdle(); // the client is reading: progress
        readLines();
    });
    connect(_socket, &QLocalSocket::disconnected, this, [this] {
        if (!_dropped) {
            _dropped = true;
            emit closed(this);
        }
    });
    _idle.setSingleShot(true);
    _idle.setInterval(_limits.idleMs);
    connect(&_idle, &QTimer::timeout, this, &Connection::checkIdle);
    _sinceLine.start();
    _idle.start();
}

void Connection::send(const Json& message) {
    if (_dropped || _socket->state() != QLocalSocket::ConnectedState)
        return;
    const std::string text = dumpLine(message);
    _socket->write(text.data(), static_cast<qint64>(text.size()));
    // Reading stops at maxUnsent; past twice that only events are piling up for a client that
    // does not read them.
    if (_socket->bytesToWrite() > 2 * _limits.maxUnsent) {
        drop();
        return;
    }
    if (!_idle.isActive())
        restartIdle();
}

bool Connection::holdsPartialLine() const {
    return _discarding || (!_buffer.isEmpty() && _buffer.indexOf('\n', _scanned) < 0) ||
           _socket->bytesAvailable() > 0;
}

// Writes the client reads are progress for the connection as a whole, never for an unfinished
// line: that one's deadline stays where its last whole line put it.
void Connection::restartIdle() {
    qint64 wait = _limits.idleMs;
    if (holdsPartialLine())
        wait = std::max<qint64>(0, _limits.idleMs - _sinceLine.elapsed());
    _idle.start(static_cast<int>(wait));
}

bool Connection::mayRead() const {
    return !_dropped && _inFlight < _limits.maxInFlight &&
           _socket->bytesToWrite() <= _limits.maxUnsent;
}

void Connection::readLines() {
    QPointer<Connection> alive(this);
    int taken = 0;
    QElapsedTimer turn;
    turn.start();
    while (alive && mayRead()) {
        const qsizetype nl = _buffer.indexOf('\n', _scanned);
        if (nl >= 0) {
            // A fair share per turn of the event loop: the rest waits behind everyone else.
            if (++taken > kLinesPerTurn || turn.elapsed() >= kTurnMs) {
                if (!_turnQueued) {
                    _turnQueued = true;
                    // A timer, not a posted call: posted calls may run again before the sockets
                    // are looked at, timers wait their turn beside them.
                    QTimer::singleShot(0, this, [this] {
                        _turnQueued = false;
                        readLines();
                    });
                }
                break;
            }
            takeLine(nl);
            continue;
        }
        _scanned = _buffer.size();
        if (_socket->bytesAvailable() <= 0)
            break;
        QByteArray chunk = _socket->read(kReadChunk);
        if (_discarding) {
            const qsizetype end = chunk.indexOf('\n');
            if (end < 0)
                continue; // still inside the line that was too long
            chunk.remove(0, end + 1);
            _discarding = false;
        }
        _buffer.append(chunk);
        if (_buffer.size() > static_cast<qsizetype>(_limits.maxLine) &&
            _buffer.indexOf('\n', _scanned) < 0) {
            // Nothing of it is kept: the rest of the line is skipped as it arrives.
            _buffer.clear();
            _scanned = 0;
            _discarding = true;
            send(errorReply(nullptr, "request_too_large",
                            "a request line may hold at most " + std::to_string(_limits.maxLine) +
                                " bytes"));
        }
    }
}

void Connection::takeLine(qsizetype end) {
    QByteArray line = _buffer.left(end);
    _buffer.remove(0, end + 1);
    _scanned = 0;
    _greeted = true;
    _sinceLine.start();
    _idle.start(_limits.idleMs);
    if (line.size() > static_cast<qsizetype>(_limits.maxLine)) {
        send(errorReply(nullptr, "request_too_large",
                        "a request line may hold at most " + std::to_string(_limits.maxLine) +
                            " bytes"));
        return;
    }
    QPointer<Connection> self(this);
    ++_inFlight;
    RequestContext context;
    context.caller = _caller;
    context.send = [self](const Json& message) {
        if (self)
            self->send(message);
    };
    context.subscribe = [self](std::set<std::string> topics) {
        if (self)
            self->_topics = std::move(topics);
    };
    context.finished = [self] {
        if (!self)
            return;
        const bool wasFull = self->_inFlight >= self->_limits.maxInFlight;
        --self->_inFlight;
        if (wasFull) // reading stopped for this request's sake: go on, outside this call
            QMetaObject::invokeMethod(self, &Connection::readLines, Qt::QueuedConnection);
    };
    handleRequestLine(line, context, _commands, _limits.maxDepth);
}

void Connection::checkIdle() {
    const bool stale = !_greeted || !_buffer.isEmpty() || _discarding ||
                       _socket->bytesToWrite() > 0 || _socket->bytesAvailable() > 0;
    if (stale)
        drop();
}

void Connection::drop() {
    if (_dropped)
        return;
    _dropped = true;
    _idle.stop();
    _socket->abort();
    emit closed(this);
}

Server::Server(const Limits& limits, QObject* parent) : QObject(parent), _limits(limits) {
    _resume.setSingleShot(true);
    connect(&_resume, &QTimer::timeout, this, [this] {
        if (_notifier)
            _notifier->setEnabled(true);
        accept();
    });
}

Server::~Server() {
    if (_listenFd >= 0) {
        ::close(_listenFd);
        ::unlink(_path.constData());
    }
}

bool Server::listen(const QString& path, QString* error) {
    const QString dir = QFileInfo(path).absolutePath();
    if (!ensureSafeDir(dir, 0755, error))
        return false;
    const QByteArray encoded = QFile::encodeName(path);
    sockaddr_un addr{};
    if (encoded.size() >= static_cast<qsizetype>(sizeof addr.sun_path)) {
        *error = QStringLiteral("socket path too long: ") + path;
        return false;
    }
    struct stat st {};
    if (::lstat(encoded.constData(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = path + QStringLiteral(" exists and is not a socket");
            return false;
        }
        if (answers(path)) {
            *error = QStringLiteral("another service already listens on ") + path;
            return false;
        }
        ::unlink(encoded.constData()); // a stale socket of a service that ended
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error =
            QStringLiteral("cannot create a socket: ") + QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, encoded.constData(), static_cast<std::size_t>(encoded.size()));
    // Any local user may talk to the service (clients decide whether to trust it, and each
    // request is checked against the caller's uid). The mode comes from the umask at bind time,
    // so no chmod ever follows a path.
    const mode_t oldMask = ::umask(0111);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const int bindErrno = errno;
    ::umask(oldMask);
    if (!bound || ::listen(fd, 128) != 0) {
        *error = QStringLiteral("cannot listen on ") + path + QStringLiteral(": ") +
                 QString::fromLocal8Bit(strerror(bound ? errno : bindErrno));
        ::close(fd);
        return false;
    }
    _listenFd = fd;
    _path = encoded;
    _notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &Server::accept);
    return true;
}

void Server::accept() {
    while (true) {
        const int fd = ::accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            admit(fd);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        // Out of descriptors or memory: the listener stays; accepting resumes a moment later.
        std::fprintf(stderr, "kavrovpn-service: accept failed (%s); retrying shortly\n",
                     strerror(errno));
        std::fflush(stderr);
        _notifier->setEnabled(false);
        _resume.start(kResumeAcceptMs);
        return;
    }
}

void Server::admit(int fd) {
    const auto caller = peerOf(fd);
    if (!caller || !_commands) {
        ::close(fd);
        return;
    }
    const auto count = [](const std::map<uid_t, int>& m, uid_t key) {
        const auto it = m.find(key);
        return it == m.end() ? 0 : it->second;
    };
    // The last few places are root's, so root's own tools always get in.
    const int reserve = std::min(_limits.connectionsForRoot, _limits.maxConnections / 8);
    const int room = caller->isRoot() ? _limits.maxConnections : _limits.maxConnections - reserve;
    if (_connections.size() >= room ||
        count(_perUid, caller->uid) >= _limits.maxConnectionsPerUid ||
        (!caller->isRoot() && count(_perLogin, caller->login) >= _limits.maxConnectionsPerLogin)) {
        const std::string refusal = dumpLine(errorReply(
            nullptr, "too_many_connections", "too many connections; close some and try again"));
        [[maybe_unused]] auto n =
            ::send(fd, refusal.data(), refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ::close(fd);
        return;
    }
    ++_perUid[caller->uid];
    ++_perLogin[caller->login];
    auto* c = new Connection(fd, *caller, *_commands, _limits, this);
    _connections.append(c);
    connect(c, &Connection::closed, this, [this](Connection* gone) {
        if (--_perUid[gone->caller().uid] <= 0)
            _perUid.erase(gone->caller().uid);
        if (--_perLogin[gone->caller().login] <= 0)
            _perLogin.erase(gone->caller().login);
        _connections.removeAll(gone);
        gone->deleteLater();
    });
}

void Server::broadcastEach(const std::string& topic, const Json& data,
                           const std::function<Json(const Caller&, const Json&)>& view) {
    const auto connections = _connections; // a send may drop a connection
    for (const auto& c : connections) {
        if (c && c->wants(topic))
            c->send(Json{{"event", topic}, {"data", view(c->caller(), data)}});
    }
}

void Server::broadcast(const std::string& topic, std::optional<uid_t> owner, const Json& data) {
    Json event = Json::object();
    event["event"] = topic;
    event["data"] = data;
    const auto connections = _connections; // a send may drop a connection
    for (const auto& c : connections) {
        if (c && c->wants(topic) && (!owner || c->caller().uid == *owner))
            c->send(event);
    }
}

} // namespace kavro
