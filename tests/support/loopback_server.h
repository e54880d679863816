#pragma once

#include "core/json.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QUrlQuery>
#include <functional>

namespace kavro::test {

using Headers = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequest {
    int connection = 0; // which TCP connection carried it, numbered from 1
    QByteArray method;
    QByteArray target; // path and query, as sent
    Headers headers;
    QByteArray body;

    QByteArray path() const;
    QUrlQuery query() const;
    std::optional<QByteArray> header(const QByteArray& name) const;
    Json json() const; // the body as JSON (discarded value when it is not JSON)
};

struct HttpAnswer {
    int status = 200;
    QByteArray body;
    Headers headers;
    int headDelayMs = 0; // silence before anything is sent
    int bodyDelayMs = 0; // between the head and the body
    bool hangUp = false; // close the connection without answering

    static HttpAnswer json(int status, const Json& body, Headers headers = {});
    static HttpAnswer redirect(const QByteArray& location);
};

// A real HTTP/1.1 server on 127.0.0.1, over plain TCP or TLS with a certificate made at run
// time: plays the account server and the identity provider, answering by script.
class LoopbackServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<HttpAnswer(const HttpRequest&)>;

    explicit LoopbackServer(bool tls = false);
    ~LoopbackServer() override;

    quint16 port() const { return _server->serverPort(); }
    QString url() const; // "http://127.0.0.1:<port>" or https

    // Requests to `path` (without query) with `method` go to `handler`; others get 404.
    void on(const QByteArray& method, const QByteArray& path, Handler handler);
    void on(const QByteArray& method, const QByteArray& path, HttpAnswer answer);

    QList<HttpRequest> requests() const { return _requests; }
    QList<HttpRequest> requestsTo(const QByteArray& path) const;
    void close(); // stops listening and drops every connection

    // A fresh self-signed certificate for 127.0.0.1 and its key.
    static QPair<QSslCertificate, QSslKey> selfSigned();

signals:
    void requestSeen();

private:
    void _accept();
    void _readFrom(QTcpSocket* socket, int connection);
    void _answer(QTcpSocket* socket, const HttpAnswer& answer);

    QTcpServer* _server;
    QMap<QByteArray, Handler> _routes;
    QList<HttpRequest> _requests;
    QList<QPointer<QTcpSocket>> _sockets;
    QMap<QTcpSocket*, QByteArray> _buffers;
    int _connections = 0;
    bool _tls;
};

} // namespace kavro::test
