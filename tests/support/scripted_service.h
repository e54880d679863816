#pragma once

#include "core/json.h"
#include "tunnel/pipe_transport.h"

#include <QByteArray>
#include <QList>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QTemporaryDir>
#include <functional>
#include <optional>

namespace kavro::test {

// A service of our own on a real Unix socket, answering by script: the other end of the pipe
// for cases the real service won't produce (silence, garbage, dying mid-reply).
class ScriptedService : public QObject {
    Q_OBJECT
public:
    // Returns the raw bytes to send for a request (reply lines with their "\n"), or nothing.
    using Handler = std::function<std::optional<QByteArray>(const Json& request)>;

    ScriptedService();
    ~ScriptedService() override;
    QString path() const { return _dir.path() + QStringLiteral("/svc.sock"); }
    // Where a client finds it and who it is: this very process.
    PipeTarget target() const;

    void setHandler(Handler handler) { _handler = std::move(handler); }
    void broadcast(const QByteArray& bytes); // to every connected client
    void sendEvent(const QByteArray& bytes); // to the clients that subscribed, as a service does
    // Sends a "state" event of `phase` until `seen()` says the client has it: its event
    // subscription may still be connecting. False when it never arrives.
    bool sendStateUntil(const char* phase, const char* configId, const std::function<bool()>& seen);
    void dropClients(); // closes every connection
    void close();       // stops listening and drops clients
    void listen();      // listens (again) on the same path

    QList<Json> requests() const { return _requests; }
    int clientCount() const { return _clients.size(); }

    // An ok reply with the request's id.
    static QByteArray ok(const Json& request, const Json& result = Json::object());
    // A "hello" handler answering with an off state; other commands get `fallback`.
    static Handler helloThen(Handler fallback);

signals:
    void requestSeen();

private:
    QTemporaryDir _dir;
    QLocalServer _server;
    QList<QLocalSocket*> _clients;
    QList<QLocalSocket*> _subscribers;
    Handler _handler;
    QList<Json> _requests;
};

} // namespace kavro::test
