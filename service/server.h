#pragma once

#include "core/json.h"
#include "service_limits.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

class QLocalSocket;

namespace kavro {

class Commands;

// One client connection: newline-framed JSON requests in, replies and events out. A client
// that does not read its answers is not read from either; one that holds a line open, never
// sends a whole request, or lets its unsent output pile up is dropped.
class Connection : public QObject {
    Q_OBJECT
public:
    // `handle` is the accepted socket's descriptor, or the connected pipe instance's handle on
    // Windows (opened for overlapped I/O); the connection owns it from here.
    Connection(qintptr handle, const Caller& caller, Commands& commands, const Limits& limits,
               QObject* parent = nullptr);

    const Caller& caller() const { return _caller; }
    bool wants(const std::string& topic) const { return _topics.count(topic) > 0; }
    void send(const Json& message);

signals:
    void closed(kavro::Connection* self);

private:
    void readLines();
    bool mayRead() const;
    void takeLine(qsizetype end);
    void checkIdle();
    void restartIdle();
    bool holdsPartialLine() const;
    void drop();

    QLocalSocket* _socket;
    Caller _caller;
    Commands& _commands;
    const Limits& _limits;
    QByteArray _buffer;
    qsizetype _scanned = 0;   // bytes of _buffer already known to hold no line feed
    bool _discarding = false; // skipping the rest of a line that was too long
    bool _turnQueued = false; // more whole lines wait for the next turn of the event loop
    bool _greeted = false;    // a whole request has arrived
    bool _dropped = false;
    int _inFlight = 0;
    QTimer _idle;
    // Since the last whole line arrived (or the connection opened): an unfinished line must be
    // finished within the idle time counted from there, whatever we send meanwhile.
    QElapsedTimer _sinceLine;
    std::set<std::string> _topics;
};

// True when a service answers at `path` (a Unix socket, or a named pipe on Windows).
bool serviceAnswers(const QString& path);

// Listens on the Unix socket (the named pipe on Windows), admits clients within the connection
// limits and fans events out to the connections that subscribed.
class Server : public QObject {
    Q_OBJECT
public:
    explicit Server(const Limits& limits, QObject* parent = nullptr);
    ~Server() override;

    void setCommands(Commands* commands) { _commands = commands; }
    // Linux: creates the socket's folder when missing (0755), insists it is the service's own
    // and writable by nobody else, and creates the socket (0666) without a chmod on the path.
    // Windows: creates the pipe's first instance with a DACL that lets LocalSystem and the
    // administrators in fully and interactive users read and write, refusing remote clients.
    // False with a reason when it cannot listen, or when another service already answers there.
    bool listen(const QString& path, QString* error);
    // To every subscriber of the topic, or only to the owner's connections.
    void broadcast(const std::string& topic, std::optional<AccountId> owner, const Json& data);
    // The same to every subscriber, each getting what `view` makes of it for its caller.
    void broadcastEach(const std::string& topic, const Json& data,
                       const std::function<Json(const Caller&, const Json&)>& view);

private:
    struct Listener; // the platform's listening end (server_unix.cpp, server_win.cpp)

    // Takes a client within the limits; otherwise tells it why (refuse) and lets it go.
    void admit(qintptr handle, const Caller& caller);
    static void refuse(qintptr handle, const std::string& line);
    static void release(qintptr handle);

    const Limits& _limits;
    Commands* _commands = nullptr;
    std::unique_ptr<Listener> _listener;
    QList<QPointer<Connection>> _connections;
    std::map<AccountId, int> _perUid;
    std::map<AccountId, int> _perLogin; // Caller::login
};

} // namespace kavro
