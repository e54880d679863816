#pragma once

#include "core/json.h"

#include <QByteArray>
#include <QList>
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <set>
#include <string>

class QLocalSocket;

namespace kavro {

class Commands;

// One client connection: newline-framed JSON requests in, replies and events out.
class Connection : public QObject {
    Q_OBJECT
public:
    Connection(QLocalSocket* socket, Commands& commands, QObject* parent = nullptr);

    bool wants(const std::string& topic) const { return _topics.count(topic) > 0; }
    void send(const Json& message);

signals:
    void closed(kavro::Connection* self);

private:
    void readLines();
    void handleLine(const QByteArray& line);
    void sendError(const Json& id, const std::string& code, const std::string& message,
                   const Json& details = Json::object());

    QLocalSocket* _socket;
    Commands& _commands;
    QByteArray _buffer;
    qsizetype _scanned = 0; // bytes of _buffer already known to hold no line feed
    std::set<std::string> _topics;
};

// Listens on the Unix socket and fans events out to the connections that subscribed.
class Server : public QObject {
    Q_OBJECT
public:
    explicit Server(QObject* parent = nullptr);

    void setCommands(Commands* commands) { _commands = commands; }
    // Creates the socket's folder when missing (0755) and the socket (0666). False with a
    // reason when it cannot listen, or when another service already answers there.
    bool listen(const QString& path, QString* error);
    void broadcast(const std::string& topic, const Json& data);

private:
    void accept();

    QLocalServer _server;
    Commands* _commands = nullptr;
    QList<QPointer<Connection>> _connections;
};

} // namespace kavro
