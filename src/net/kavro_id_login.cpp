#include "net/kavro_id_login.h"
#include "core/json.h"
#include "net/browser.h"
#include "net/transport_policy.h"

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <memory>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorosignal.h>
#include <stdexcept>

namespace kavro {

namespace {

// Limit on what is buffered for a connection whose request head has not ended yet; going over it
// drops the connection.
constexpr qsizetype kMaxRequestHead = 16 * 1024;

QByteArray pct(const QByteArray& value) {
    return QUrl::toPercentEncoding(QString::fromUtf8(value));
}

// Only the values are percent-encoded, so keys must already be fit for a URL. The pair scope and
// "openid profile" becomes scope=openid%20profile. The same format serves as the query of the
// sign-in address and as the form body of the token request.
QByteArray encodePairs(const QList<QPair<QByteArray, QByteArray>>& pairs) {
    QByteArray out;
    for (const auto& [key, value] : pairs) {
        if (!out.isEmpty())
            out += '&';
        out += key + '=' + pct(value);
    }
    return out;
}

// Takes the charset from the Content-Type, with or without quotes: text/plain;
// charset="ISO-8859-1" selects ISO-8859-1. A missing or unknown charset falls back to UTF-8.
QString decodeBody(const QByteArray& body, const QByteArray& contentType) {
    QByteArray charset;
    for (const QByteArray& part : contentType.split(';')) {
        QByteArray p = part.trimmed();
        if (p.toLower().startsWith("charset="))
            charset = p.mid(8).trimmed().replace('"', "");
    }
    if (!charset.isEmpty()) {
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid())
            return decoder.decode(body);
    }
    return QString::fromUtf8(body);
}

void respond(QTcpSocket* socket, const QByteArray& status, const QByteArray& type,
             const QByteArray& body) {
    QByteArray head = "HTTP/1.1 " + status + "\r\n";
    if (!type.isEmpty())
        head += "Content-Type: " + type + "\r\n";
    head += "Content-Length: " + QByteArray::number(body.size()) +
            "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    socket->write(head + body);
    // Closes only after the pending bytes are written, so the reply is not cut short.
    socket->disconnectFromHost();
}

} // namespace

// ---- loopback listener ----

LoopbackListener::LoopbackListener() : _server(new QTcpServer(this)) {
    connect(_server, &QTcpServer::newConnection, this, &LoopbackListener::_onConnection);
}

LoopbackListener::~LoopbackListener() = default;

bool LoopbackListener::listen() {
    return _server->listen(QHostAddress(QHostAddress::LocalHost), 0);
}

quint16 LoopbackListener::port() const {
    return _server->serverPort();
}

void LoopbackListener::shutdown() {
    // Closing the server only stops new connections; those already accepted have to be aborted one
    // by one. Their deleteLater waits for the event loop, so the list being walked stays valid.
    _server->close();
    for (QTcpSocket* socket : findChildren<QTcpSocket*>())
        socket->abort();
}

void LoopbackListener::_onConnection() {
    // One newConnection signal may stand for several waiting connections, so the queue is emptied
    // each time.
    while (QTcpSocket* socket = _server->nextPendingConnection()) {
        // As children of the listener, the sockets are found by shutdown() and cannot outlive it.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _onData(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void LoopbackListener::_onData(QTcpSocket* socket) {
    // A request head can arrive in pieces, so the bytes seen so far are kept on the socket itself
    // as a property. Bytes that come after the answer are read and dropped.
    QByteArray buffer = socket->property("kavroBuffer").toByteArray() + socket->readAll();
    if (socket->property("kavroAnswered").toBool())
        return;
    int end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        if (buffer.size() > kMaxRequestHead)
            socket->abort();
        else
            socket->setProperty("kavroBuffer", buffer);
        return;
    }
    // Set before answering, so further data on this connection cannot trigger a second reply.
    socket->setProperty("kavroAnswered", true);
    // "GET /callback?code=a&state=b HTTP/1.1" splits into three parts; the second is the target,
    // and its text before the question mark, "/callback", is the path. split() gives at least one
    // part, so line[0] below exists even for an empty request line.
    QList<QByteArray> line = buffer.left(buffer.indexOf("\r\n")).split(' ');
    QByteArray target = line.size() >= 2 ? line[1] : QByteArray();
    int q = target.indexOf('?');
    QByteArray path = q < 0 ? target : target.left(q);

    // Browsers also ask for things like a site icon; such requests get 404 and leave the wait for
    // the callback undisturbed.
    if (line[0] != "GET" || path != "/callback" || _callback) {
        respond(socket, "404 Not Found", {}, {});
        return;
    }
    // Stored before the signal is emitted, because the waiting coroutine reads it as soon as it
    // resumes.
    _callback = target;
    // Only the presence of an error parameter picks the page; the state is compared later, in
    // signIn().
    QUrlQuery query(QString::fromUtf8(q < 0 ? QByteArray() : target.mid(q + 1)));
    respond(socket, "200 OK", "text/html; charset=utf-8",
            KavroIdLogin::resultPage(query.hasQueryItem(QStringLiteral("error"))));
    emit callbackReceived();
}

// ---- sign-in ----

KavroIdLogin::KavroIdLogin(QString issuer, UrlOpener openUrl, std::chrono::milliseconds wait,
                           std::chrono::milliseconds closeDelay,
                           std::chrono::milliseconds tokenTimeout, QObject* parent)
    : SignInFlow(parent), _issuer(std::move(issuer)), _openUrl(std::move(openUrl)), _wait(wait),
      _closeDelay(closeDelay), _tokenTimeout(tokenTimeout) {}

KavroIdLogin::~KavroIdLogin() = default;

QNetworkAccessManager* KavroIdLogin::http() {
    if (!_http)
        _http = new QNetworkAccessManager(this);
    return _http;
}

KavroIdLogin::UrlOpener KavroIdLogin::defaultOpener() {
    return [](QUrl uri) -> QCoro::Task<bool> {
        // Only web addresses: the system's opener would also start programs and open files.
        const QString scheme = uri.scheme().toLower();
        if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
            co_return false;
        co_return openInBrowser(uri.toEncoded());
    };
}

// Draws from the operating system's generator, which suits secrets; bounded(256) gives 0 to 255,
// so each byte value can occur.
QByteArray KavroIdLogin::randomBytes(int n) {
    QByteArray out(n, '\0');
    for (int i = 0; i < n; ++i)
        out[i] = char(QRandomGenerator::system()->bounded(256));
    return out;
}

// The URL alphabet without padding needs no escaping in a query: 16 bytes become 22 characters, 32
// bytes become 43.
QByteArray KavroIdLogin::b64url(const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray KavroIdLogin::resultPage(bool cancelled) {
    QString heading = cancelled ? QStringLiteral("Вход отменён · Sign-in cancelled")
                                : QStringLiteral("Вход выполнен · Signed in");
    QString ru = cancelled ? QStringLiteral("Вернитесь в KavroVPN и попробуйте ещё раз.")
                           : QStringLiteral("Вернитесь в KavroVPN — окно браузера можно закрыть.");
    QString en = cancelled ? QStringLiteral("Return to KavroVPN and try again.")
                           : QStringLiteral("Return to KavroVPN — you can close this tab.");
    // The page carries its styles inline because the listener answers 404 to requests for anything
    // else. The percent signs in the CSS are not directly followed by a digit, so arg() replaces
    // only %1 to %3; keep it that way when editing the styles.
    QString page =
        QStringLiteral("<!DOCTYPE html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                       "<title>KavroVPN</title>\n<style>\n"
                       "html,body{height:100%;margin:0}\n"
                       "body{display:flex;align-items:center;justify-content:center;"
                       "background:radial-gradient(circle at 50% 30%,#2A0010 0%,#0A0004 55%,"
                       "#000000 100%);color:#F5E6EA;"
                       "font-family:Inter,'Segoe UI',system-ui,-apple-system,sans-serif}\n"
                       ".card{max-width:440px;margin:24px;padding:32px 36px;border-radius:20px;"
                       "background:rgba(20,4,10,.85);border:1px solid rgba(245,230,234,.12);"
                       "text-align:center}\n"
                       "h1{font-size:22px;font-weight:600;margin:0 0 12px}\n"
                       "p{font-size:15px;line-height:1.5;margin:0;color:rgba(245,230,234,.65)}\n"
                       "</style>\n</head>\n<body>\n<div class=\"card\">\n<h1>%1</h1>\n"
                       "<p>%2<br>%3</p>\n</div>\n</body>\n</html>\n")
            .arg(heading, ru, en);
    return page.toUtf8();
}

// Gives the ID token or throws. Each call has its own verifier, state, listener and port, so
// nothing from an earlier attempt can complete a later one.
QCoro::Task<QString> KavroIdLogin::signIn() {
    // The code and the ID token must not cross a network in clear text.
    if (!tokenSafeAddress(QUrl(_issuer)))
        throw LoginException(QString::fromLatin1(kInsecureAddress),
                             logRefusedAddress(QStringLiteral("signIn.issuer"), QUrl(_issuer)));
    QByteArray verifier = b64url(randomBytes(32));
    // S256 hashes the 43-character text of the verifier, not the 32 raw bytes behind it; the token
    // endpoint repeats this calculation on the text it receives.
    QByteArray challenge = b64url(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256));
    QByteArray state = b64url(randomBytes(16));

    // It has no parent, so this coroutine must free it: at once if listening fails, otherwise
    // through the timer below.
    auto* listener = new LoopbackListener;
    if (!listener->listen()) {
        delete listener;
        throw LoginException(QStringLiteral("network"),
                             QStringLiteral("cannot listen on 127.0.0.1"));
    }
    // The token request has to repeat this exact string, so it is built once, after the port is
    // known, and used in both places.
    QByteArray redirectUri =
        "http://127.0.0.1:" + QByteArray::number(listener->port()) + "/callback";
    QByteArray query = encodePairs({{"client_id", kClientId},
                                    {"redirect_uri", redirectUri},
                                    {"response_type", "code"},
                                    {"scope", "openid profile email"},
                                    {"code_challenge", challenge},
                                    {"code_challenge_method", "S256"},
                                    {"state", state}});
    // The query is already percent-encoded; parsing it as encoded keeps it from being escaped
    // again.
    QUrl authUri = QUrl::fromEncoded(_issuer.toUtf8() + "/auth?" + query, QUrl::StrictMode);

    QByteArray callback;
    // The failure is held back so that the listener's shutdown is scheduled on both paths, and
    // rethrown afterwards.
    std::exception_ptr failure;
    try {
        callback = co_await _windowsBrowser(authUri, listener);
    } catch (...) {
        failure = std::current_exception();
    }
    // Gives the browser time to fetch the result page, then closes the listener for good.
    QTimer::singleShot(_closeDelay, listener, [listener] {
        listener->shutdown();
        listener->deleteLater();
    });
    if (failure)
        std::rethrow_exception(failure);

    // The query stays encoded until it has been split, so an escaped ampersand inside a value is
    // not taken for a separator.
    QUrlQuery params(QUrl::fromEncoded(callback).query(QUrl::FullyEncoded));
    auto value = [&params](const char* key) {
        return params.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded);
    };
    // Comes before the error and the code are looked at, so a callback that does not belong to
    // this attempt is turned away whatever else it carries.
    if (!params.hasQueryItem(QStringLiteral("state")) ||
        value("state") != QString::fromLatin1(state))
        throw LoginException(QStringLiteral("state"), QString());
    if (params.hasQueryItem(QStringLiteral("error"))) {
        // Only access_denied counts as the user's own refusal; another value, such as
        // server_error, is reported as a failed exchange. The raw value is kept as the detail
        // either way.
        QString error = value("error");
        throw LoginException(error == QLatin1String("access_denied") ? QStringLiteral("cancelled")
                                                                     : QStringLiteral("exchange"),
                             error);
    }
    if (!params.hasQueryItem(QStringLiteral("code")))
        throw LoginException(QStringLiteral("exchange"), QStringLiteral("no code"));
    co_return co_await _exchange(value("code").toUtf8(), redirectUri, verifier);
}

// Opens the browser and waits for the redirect. Gives the callback as a full address, or throws
// "cancelled" when the browser did not start or the wait ran out.
QCoro::Task<QByteArray> KavroIdLogin::_windowsBrowser(QUrl authUri, LoopbackListener* listener) {
    QCoro::Task<bool> opening = _openUrl(authUri);
    const bool started = co_await std::move(opening);
    if (!started)
        throw LoginException(QStringLiteral("cancelled"), QStringLiteral("browser"));
    // The redirect may already have arrived while the opener was being awaited; waiting for the
    // signal then would last until the timeout, since it has already been emitted.
    if (!listener->callback()) {
        co_await qCoro(listener, &LoopbackListener::callbackReceived, _wait);
        // The wait ends on the signal or on the time limit, and only the stored callback tells the
        // two apart.
        if (!listener->callback())
            throw LoginException(QStringLiteral("cancelled"), QStringLiteral("timeout"));
    }
    // Raising the window is optional, so an exception from it must not spoil a sign-in that
    // already has its callback.
    if (_bringBack) {
        try {
            _bringBack();
        } catch (...) {
        }
    }
    // The listener keeps only path and query; the origin is put back so that signIn() can parse a
    // complete URL.
    co_return "http://127.0.0.1:" + QByteArray::number(listener->port()) + *listener->callback();
}

QCoro::Task<QString> KavroIdLogin::_exchange(QByteArray code, QByteArray redirectUri,
                                             QByteArray verifier) {
    QNetworkRequest request(QUrl(_issuer + QStringLiteral("/token")));
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded"));
    QByteArray form = encodePairs({{"grant_type", "authorization_code"},
                                   {"code", code},
                                   {"redirect_uri", redirectUri},
                                   {"client_id", kClientId},
                                   {"code_verifier", verifier}});
    // The coroutine resumes from the reply's own finished signal, where deleting the reply
    // directly is not allowed, hence deleteLater().
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        http()->post(request, form), [](QNetworkReply* r) { r->deleteLater(); });
    bool timedOut = false;
    QTimer limit;
    limit.setSingleShot(true);
    QNetworkReply* raw = reply.get();
    // abort() also finishes the reply and so resumes the coroutine; the flag is set first to tell
    // a timeout from other failures.
    QObject::connect(&limit, &QTimer::timeout, raw, [&timedOut, raw] {
        timedOut = true;
        raw->abort();
    });
    limit.start(_tokenTimeout);
    co_await raw;
    limit.stop();

    if (timedOut)
        throw LoginException(QStringLiteral("network"), QStringLiteral("timeout"));
    // No status code means that no HTTP response arrived, which is a network failure and not a
    // refusal by the issuer.
    QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        throw LoginException(QStringLiteral("network"), reply->errorString());
    QByteArray body = reply->readAll();
    // The issuer's answer to a refused code becomes the detail, decoded with the charset it
    // declares.
    if (status.toInt() != 200)
        throw LoginException(QStringLiteral("exchange"),
                             decodeBody(body, reply->rawHeader("Content-Type")));

    // Parse failures say nothing about the body: it may hold tokens.
    Json j = Json::parse(body.constBegin(), body.constEnd(), nullptr, false);
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an object
    // and so ends here as well.
    if (!j.is_object())
        throw std::runtime_error("token response is not a JSON object");
    auto idToken = j.find("id_token");
    if (idToken == j.end() || idToken->is_null())
        throw LoginException(QStringLiteral("exchange"), QStringLiteral("no id_token"));
    if (!idToken->is_string())
        throw std::runtime_error("token response member id_token is not text");
    co_return qstr(idToken->get<std::string>());
}

} // namespace kavro
