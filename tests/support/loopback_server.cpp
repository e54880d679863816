/*
 * Answers HTTP/1.1 requests on a free loopback port from a table of handlers keyed by method and
 * path. Bytes from each socket collect in a buffer of its own until a request is whole; it is then
 * recorded, matched to a handler and answered, perhaps after a delay, with the connection left
 * open for the next one. Handlers run inside the socket's read signal, so the owning thread needs
 * a running event loop. For TLS, a certificate is generated when the server is constructed.
 */
#include "support/loopback_server.h"

#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace kavro::test {

namespace {

// Codes without a case still give a valid status line: 500 goes out as "500 Status".
QByteArray reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    default:
        return "Status";
    }
}

// The bytes belong to the BIO, so they are copied out here, before the caller frees it.
QByteArray bioText(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(n));
}

} // namespace

// For "/a?x=1" the mark is at index 2, which leaves "/a"; routes are matched on this part alone.
QByteArray HttpRequest::path() const {
    int q = target.indexOf('?');
    return q < 0 ? target : target.left(q);
}

QUrlQuery HttpRequest::query() const {
    int q = target.indexOf('?');
    return QUrlQuery(q < 0 ? QString() : QString::fromUtf8(target.mid(q + 1)));
}

// Names match in any letter case, and the first of repeated headers wins.
std::optional<QByteArray> HttpRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

Json HttpRequest::json() const {
    return Json::parse(body.constBegin(), body.constEnd(), nullptr, false);
}

HttpAnswer HttpAnswer::json(int status, const Json& body, Headers headers) {
    HttpAnswer a;
    a.status = status;
    a.body = QByteArray::fromStdString(body.dump());
    a.headers = std::move(headers);
    // Placed ahead of the caller's headers, so a lookup that takes the first match finds this one.
    a.headers.prepend({"Content-Type", "application/json"});
    return a;
}

HttpAnswer HttpAnswer::redirect(const QByteArray& location) {
    HttpAnswer a;
    a.status = 302;
    a.headers.append({"Location", location});
    return a;
}

LoopbackServer::LoopbackServer(bool tls) : _tls(tls) {
    if (tls) {
        auto* server = new QSslServer(this);
        auto [cert, key] = selfSigned();
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(cert);
        config.setPrivateKey(key);
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        server->setSslConfiguration(config);
        server->setHandshakeTimeout(5000);
        _server = server;
    } else {
        _server = new QTcpServer(this);
    }
    // A TLS socket joins the pending queue only once its handshake is done, so this signal fires
    // when there is a socket to take.
    connect(_server, &QTcpServer::pendingConnectionAvailable, this, &LoopbackServer::_accept);
    // Port 0 lets the system choose a free port, so servers can run side by side; url() reports
    // the one chosen.
    if (!_server->listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("loopback server cannot listen");
}

LoopbackServer::~LoopbackServer() {
    close();
}

QString LoopbackServer::url() const {
    return QStringLiteral("%1://127.0.0.1:%2").arg(_tls ? "https" : "http").arg(port());
}

void LoopbackServer::on(const QByteArray& method, const QByteArray& path, Handler handler) {
    // Registering the same method and path again replaces the handler, so a test can change an
    // answer midway.
    _routes[method + ' ' + path] = std::move(handler);
}

void LoopbackServer::on(const QByteArray& method, const QByteArray& path, HttpAnswer answer) {
    on(method, path, [answer](const HttpRequest&) { return answer; });
}

QList<HttpRequest> LoopbackServer::requestsTo(const QByteArray& path) const {
    QList<HttpRequest> out;
    for (const auto& r : _requests) {
        if (r.path() == path)
            out.append(r);
    }
    return out;
}

void LoopbackServer::close() {
    _server->close();
    // Sockets that have already gone left null pointers in the list.
    for (const auto& s : _sockets) {
        if (s)
            s->abort();
    }
    _sockets.clear();
}

void LoopbackServer::_accept() {
    while (QTcpSocket* socket = _server->nextPendingConnection()) {
        int connection = ++_connections;
        socket->setParent(this);
        _sockets.append(socket);
        connect(socket, &QTcpSocket::readyRead, this,
                [this, socket, connection] { _readFrom(socket, connection); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // The pointer serves only as a map key here. Dropping the entry keeps a later socket at
        // the same address from inheriting old bytes.
        connect(socket, &QObject::destroyed, this, [this, socket] { _buffers.remove(socket); });
        // Data that came before readyRead was connected raises no signal for this slot, so it is
        // read now.
        if (socket->bytesAvailable())
            _readFrom(socket, connection);
    }
}

void LoopbackServer::_readFrom(QTcpSocket* socket, int connection) {
    QByteArray& buffer = _buffers[socket];
    buffer += socket->readAll();
    // One read may hold part of a request or several, so the loop runs until no whole request is
    // left.
    for (;;) {
        int end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        QList<QByteArray> lines = buffer.left(end).split('\n');
        HttpRequest request;
        request.connection = connection;
        QList<QByteArray> first = lines.takeFirst().trimmed().split(' ');
        if (first.size() < 2) {
            socket->abort();
            return;
        }
        request.method = first[0];
        request.target = first[1];
        qsizetype length = 0;
        for (const QByteArray& line : lines) {
            int colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            QByteArray name = line.left(colon).trimmed();
            QByteArray value = line.mid(colon + 1).trimmed();
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                length = value.toLongLong();
            request.headers.append({name, value});
        }
        // With the blank line at 40 and a length of 10, 54 bytes are needed. With fewer, the
        // buffer stays untouched and the head is parsed again when more arrives.
        if (buffer.size() < end + 4 + length)
            return;
        request.body = buffer.mid(end + 4, length);
        // Whatever follows belongs to the next request, which must start at index 0.
        buffer.remove(0, end + 4 + length);

        // Recorded before the handler runs, so a handler that looks at requests() sees its own
        // request too.
        _requests.append(request);
        auto route = _routes.constFind(request.method + ' ' + request.path());
        HttpAnswer answer;
        if (route != _routes.constEnd())
            answer = (*route)(request);
        else
            answer.status = 404;
        emit requestSeen();
        _answer(socket, answer);
    }
}

void LoopbackServer::_answer(QTcpSocket* socket, const HttpAnswer& answer) {
    // A delayed answer can outlive its socket; the guarded pointer turns to null in that case.
    QPointer<QTcpSocket> s = socket;
    if (answer.hangUp) {
        socket->abort();
        return;
    }
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reason(answer.status) + "\r\n";
    for (const auto& [name, value] : answer.headers)
        head += name + ": " + value + "\r\n";
    // On a connection that stays open, the client finds the end of the body by this length.
    // Statuses 204 and 304 never carry a body.
    if (answer.status != 304 && answer.status != 204)
        head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    head += "\r\n";
    QByteArray body = answer.status == 304 || answer.status == 204 ? QByteArray() : answer.body;
    int bodyDelay = answer.bodyDelayMs;
    // Everything is captured by value because the lambda may run after this function has returned.
    auto send = [s, head, body, bodyDelay] {
        if (!s)
            return;
        s->write(head);
        if (bodyDelay > 0 && !body.isEmpty())
            QTimer::singleShot(bodyDelay, s, [s, body] { s->write(body); });
        else
            s->write(body);
    };
    if (answer.headDelayMs > 0)
        QTimer::singleShot(answer.headDelayMs, socket, send);
    else
        send();
}

QPair<QSslCertificate, QSslKey> LoopbackServer::selfSigned() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t(2048)), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert)
        throw std::runtime_error("cannot make a test certificate");
    // The field counts from zero, so 2 means an X.509 version 3 certificate.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from a minute ago, which tolerates small clock differences, until an hour from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equal to subject makes it self-signed. All fields must be set before signing, as the
    // signature covers them.
    X509_set_issuer_name(cert.get(), name);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        throw std::runtime_error("cannot sign the test certificate");

    // PEM text in memory carries both from OpenSSL to Qt; the key is written without a passphrase,
    // so QSslKey can read it directly.
    std::unique_ptr<BIO, decltype(&BIO_free)> certPem(BIO_new(BIO_s_mem()), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyPem(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(certPem.get(), cert.get());
    PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return {QSslCertificate(bioText(certPem.get()), QSsl::Pem),
            QSslKey(bioText(keyPem.get()), QSsl::Rsa, QSsl::Pem)};
}

} // namespace kavro::test
