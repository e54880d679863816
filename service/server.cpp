#include "server.h"

#include "command_error.h"
#include "commands.h"
#include "fs_util.h"

#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>

#include <sys/stat.h>
#include <unistd.h>

namespace kavro {

namespace {

const std::set<std::string> kTopics = {"state", "stats", "configs", "routing"};

} // namespace

Connection::Connection(QLocalSocket* socket, Commands& commands, QObject* parent)
    : QObject(parent), _socket(socket), _commands(commands) {
    socket->setParent(this);
    connect(socket, &QLocalSocket::readyRead, this, &Connection::readLines);
    connect(socket, &QLocalSocket::disconnected, this, [this] { emit closed(this); });
}

void Connection::send(const Json& message) {
    if (_socket->state() != QLocalSocket::ConnectedState)
        return;
    std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    text.push_back('\n');
    _socket->write(text.data(), static_cast<qint64>(text.size()));
}

void Connection::readLines() {
    _buffer.append(_socket->readAll());
    qsizetype start = 0;
    while (true) {
        qsizetype nl = _buffer.indexOf('\n', std::max(start, _scanned));
        if (nl < 0)
            break;
        QByteArray line = _buffer.mid(start, nl - start);
        start = nl + 1;
        _scanned = start;
        QPointer<Connection> alive(this);
        handleLine(line);
        if (!alive)
            return;
    }
    _buffer.remove(0, start);
    _scanned = _buffer.size();
}

void Connection::sendError(const Json& id, const std::string& code, const std::string& message,
                           const Json& details) {
    Json error = Json::object();
    error["code"] = code;
    error["message"] = message;
    error["details"] = details.is_object() ? details : Json::object();
    Json reply = Json::object();
    reply["id"] = id;
    reply["ok"] = false;
    reply["error"] = std::move(error);
    send(reply);
}

void Connection::handleLine(const QByteArray& line) {
    if (line.trimmed().isEmpty())
        return; // blank lines between requests are harmless
    Json request = Json::parse(line.constBegin(), line.constEnd(), nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
        sendError(nullptr, "bad_request", "a request must be one JSON object per line");
        return;
    }
    auto idIt = request.find("id");
    if (idIt == request.end() || !idIt->is_number()) {
        sendError(nullptr, "bad_request", "a request needs a numeric \"id\"");
        return;
    }
    Json id = *idIt;
    auto cmdIt = request.find("cmd");
    if (cmdIt == request.end() || !cmdIt->is_string()) {
        sendError(id, "bad_request", "a request needs a \"cmd\" text");
        return;
    }
    std::string cmd = cmdIt->get<std::string>();
    Json args = request.value("args", Json::object());
    if (args.is_null())
        args = Json::object();
    if (!args.is_object()) {
        sendError(id, "bad_args", "\"args\" must be an object");
        return;
    }

    if (cmd == "subscribe") {
        auto topics = args.find("topics");
        if (topics == args.end() || !topics->is_array()) {
            sendError(id, "bad_args", "\"topics\" must be an array of text");
            return;
        }
        std::set<std::string> wanted;
        for (const auto& t : *topics) {
            if (!t.is_string()) {
                sendError(id, "bad_args", "\"topics\" must be an array of text");
                return;
            }
            if (kTopics.count(t.get<std::string>())) // unknown topics have no events to send
                wanted.insert(t.get<std::string>());
        }
        _topics = std::move(wanted);
        send(Json{{"id", id}, {"ok", true}, {"result", Json::object()}});
        if (_topics.count("state"))
            send(Json{{"event", "state"}, {"data", _commands.currentState()}});
        if (_topics.count("routing"))
            send(Json{{"event", "routing"}, {"data", _commands.routingStatus()}});
        return;
    }

    QPointer<Connection> self(this);
    auto done = [self, id](Json result) {
        if (!self)
            return; // the client left before its answer was ready
        Json reply = Json::object();
        reply["id"] = id;
        reply["ok"] = true;
        reply["result"] = result.is_object() ? std::move(result) : Json::object();
        self->send(reply);
    };
    try {
        _commands.run(cmd, args, done);
    } catch (const CommandError& e) {
        sendError(id, e.code, e.what(), e.details);
    } catch (const std::exception& e) {
        sendError(id, "internal", e.what());
    }
}

Server::Server(QObject* parent) : QObject(parent) {
    connect(&_server, &QLocalServer::newConnection, this, &Server::accept);
}

bool Server::listen(const QString& path, QString* error) {
    QString dir = QFileInfo(path).absolutePath();
    if (!QFileInfo(dir).isDir()) {
        if (!ensureDir(dir, 0755)) {
            *error = QStringLiteral("cannot create ") + dir;
            return false;
        }
        // The folder is the service's own; as root that means root-owned.
        if (::geteuid() == 0 && ::chown(QFile::encodeName(dir).constData(), 0, 0) != 0) {
            *error = QStringLiteral("cannot give ") + dir + QStringLiteral(" to root");
            return false;
        }
    }
    if (QFileInfo::exists(path)) {
        QLocalSocket probe;
        probe.connectToServer(path);
        if (probe.waitForConnected(500)) {
            *error = QStringLiteral("another service already listens on ") + path;
            return false;
        }
        QLocalServer::removeServer(path); // a stale socket of a service that ended
    }
    if (!_server.listen(path)) {
        *error = _server.errorString();
        return false;
    }
    // Any local user may talk to the service; clients decide whether to trust it.
    ::chmod(QFile::encodeName(path).constData(), 0666);
    return true;
}

void Server::accept() {
    while (QLocalSocket* socket = _server.nextPendingConnection()) {
        auto* c = new Connection(socket, *_commands, this);
        _connections.append(c);
        connect(c, &Connection::closed, this, [this](Connection* gone) {
            _connections.removeAll(gone);
            gone->deleteLater();
        });
    }
}

void Server::broadcast(const std::string& topic, const Json& data) {
    Json event = Json::object();
    event["event"] = topic;
    event["data"] = data;
    for (const auto& c : std::as_const(_connections)) {
        if (c && c->wants(topic))
            c->send(event);
    }
}

} // namespace kavro
