/*
 * Plays the service's end of a local socket inside the test process. Each connection gathers bytes
 * into lines, and each line is parsed, recorded, announced by requestSeen and then put to the
 * handler, whose bytes go back as they are. Connections that asked to subscribe are also listed
 * apart, so events can go to them alone. Everything runs on the Qt event loop, so the test has to
 * keep it turning.
 */
#include "support/scripted_service.h"

#include <QCoreApplication>
#include <QTest>
#include <unistd.h>

namespace kavro::test {

void ScriptedService::listen() {
    // A socket file left on the path would make listen() fail.
    QLocalServer::removeServer(path());
    _server.listen(path());
}

ScriptedService::ScriptedService() {
    listen();
    connect(&_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = _server.nextPendingConnection()) {
            _clients << socket;
            // One buffer per connection, shared with the slot and freed with it, since a request
            // may arrive in pieces.
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
                buffer->append(socket->readAll());
                qsizetype nl;
                // One read may bring several requests or half of one; what follows the last
                // newline waits for the next read.
                while ((nl = buffer->indexOf('\n')) >= 0) {
                    const QByteArray line = buffer->left(nl);
                    buffer->remove(0, nl + 1);
                    // Parsing without exceptions turns garbage into a discarded value, which is
                    // still recorded and passed on.
                    const Json request = Json::parse(line.toStdString(), nullptr, false);
                    _requests << request;
                    if (request.is_object() && request.value("cmd", "") == "subscribe")
                        _subscribers << socket;
                    emit requestSeen();
                    // No handler, or one that returns nothing, leaves the client without a reply.
                    if (_handler)
                        if (auto bytes = _handler(request))
                            socket->write(*bytes);
                }
            });
            connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
                _clients.removeAll(socket);
                _subscribers.removeAll(socket);
                // The socket is still emitting its own signal here, so deletion waits for the
                // event loop.
                socket->deleteLater();
            });
        }
    });
}

ScriptedService::~ScriptedService() {
    // The sockets' slots use our members: cut them off before the members go.
    for (QLocalSocket* socket : std::as_const(_clients))
        socket->disconnect(this);
    qDeleteAll(std::exchange(_clients, {}));
}

PipeTarget ScriptedService::target() const {
    // Client and server share this process, so its own executable and user are what the client
    // should find.
    return PipeTarget{
        path().toStdString(), QCoreApplication::applicationFilePath().toStdString(), getuid(), {}};
}

void ScriptedService::broadcast(const QByteArray& bytes) {
    for (QLocalSocket* socket : _clients)
        socket->write(bytes);
}

void ScriptedService::sendEvent(const QByteArray& bytes) {
    for (QLocalSocket* socket : _subscribers)
        socket->write(bytes);
}

bool ScriptedService::sendStateUntil(const char* phase, const char* configId,
                                     const std::function<bool()>& seen) {
    Json data = Json::object();
    data["state"] = phase;
    if (configId)
        data["config_id"] = configId;
    Json event = Json::object();
    event["event"] = "state";
    event["data"] = data;
    const QByteArray line = QByteArray::fromStdString(event.dump()) + '\n';
    // Up to 50 sends, 100 ms apart, make about five seconds. qWait keeps the event loop running,
    // so a late subscription is taken in between sends; the client may see the same event more
    // than once.
    for (int i = 0; i < 50 && !seen(); ++i) {
        sendEvent(line);
        QTest::qWait(100);
    }
    return seen();
}

void ScriptedService::dropClients() {
    const auto clients = _clients; // abort() removes the socket from the list at once
    for (QLocalSocket* socket : clients)
        socket->abort();
}

void ScriptedService::close() {
    _server.close();
    dropClients();
}

QByteArray ScriptedService::ok(const Json& request, const Json& result) {
    Json reply = Json::object();
    // A request without an id is answered with a null one.
    reply["id"] = request.value("id", Json());
    reply["ok"] = true;
    reply["result"] = result;
    return QByteArray::fromStdString(reply.dump()) + '\n';
}

ScriptedService::Handler ScriptedService::helloThen(Handler fallback) {
    return [fallback = std::move(fallback)](const Json& request) -> std::optional<QByteArray> {
        if (request.value("cmd", "") == "subscribe")
            return ok(request);
        if (request.value("cmd", "") == "hello") {
            Json state = Json::object();
            state["state"] = "off";
            // The phase sits one level down: the result is {"state": {"state": "off"}}.
            return ok(request, Json::object({{"state", state}}));
        }
        return fallback ? fallback(request) : std::nullopt;
    };
}

} // namespace kavro::test
