#include "server.h"

#include "commands.h"
#include "fs_util.h"
#include "request.h"

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QTimer>

#include <algorithm>

namespace kavro {

namespace {

constexpr qint64 kReadChunk = 64 * 1024;
// What one connection may take of the event loop before the others get their turn.
constexpr int kLinesPerTurn = 8;
constexpr qint64 kTurnMs = 10;

std::string dumpLine(const Json& message) {
    std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    text.push_back('\n');
    return text;
}

} // namespace

bool serviceAnswers(const QString& path) {
    QLocalSocket probe;
    probe.connectToServer(path);
    return probe.waitForConnected(500);
}

Connection::Connection(qintptr handle, const Caller& caller, Commands& commands,
                       const Limits& limits, QObject* parent)
    : QObject(parent), _socket(new QLocalSocket(this)), _caller(caller), _commands(commands),
      _limits(limits) {
    _caller.connection = this;
    // A small read buffer: when we stop reading, the kernel's buffer fills and the client waits.
    _socket->setReadBufferSize(kReadChunk);
    _socket->setSocketDescriptor(handle);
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

void Server::admit(qintptr handle, const Caller& caller) {
    if (!_commands) {
        release(handle);
        return;
    }
    const auto count = [](const std::map<AccountId, int>& m, AccountId key) {
        const auto it = m.find(key);
        return it == m.end() ? 0 : it->second;
    };
    // The last few places are root's, so root's own tools always get in.
    const int reserve = std::min(_limits.connectionsForRoot, _limits.maxConnections / 8);
    const int room = caller.isRoot() ? _limits.maxConnections : _limits.maxConnections - reserve;
    if (_connections.size() >= room || count(_perUid, caller.uid) >= _limits.maxConnectionsPerUid ||
        (!caller.isRoot() && count(_perLogin, caller.login) >= _limits.maxConnectionsPerLogin)) {
        refuse(handle, dumpLine(errorReply(nullptr, "too_many_connections",
                                           "too many connections; close some and try again")));
        return;
    }
    ++_perUid[caller.uid];
    ++_perLogin[caller.login];
    auto* c = new Connection(handle, caller, *_commands, _limits, this);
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

void Server::broadcast(const std::string& topic, std::optional<AccountId> owner, const Json& data) {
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
