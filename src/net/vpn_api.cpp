/*
 * Speaks the account server's JSON API over HTTP. The endpoint methods build a path and, where
 * needed, a body, then await _send(), which returns HTTP error statuses as ordinary responses and
 * throws when the address is refused or no usable answer arrives. _readJson() checks status and
 * shape, and _throwError() turns an error answer into an ApiException. The calls share the token
 * and one network manager made on first use, except myIp(), which brings its own.
 */
#include "net/vpn_api.h"

#include "net/transport_policy.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <memory>
#include <qcoro/qcoronetworkreply.h>

namespace kavro {

namespace {

// Lets unique_ptr release Qt objects through the event loop, since a coroutine can resume inside a
// signal of the very object it is about to free.
struct LaterDeleter {
    void operator()(QObject* o) const {
        if (o)
            o->deleteLater();
    }
};

Json sessionBody(const QString& deviceLabel, const QString& idToken) {
    Json body = Json::object();
    body["idToken"] = sstr(idToken);
    body["deviceLabel"] = sstr(deviceLabel);
    body["platform"] = "windows";
    return body;
}

Json configBody(const QString& clientPublicKey, const std::optional<QString>& country,
                const QString& deviceName) {
    Json body = Json::object();
    body["deviceName"] = sstr(deviceName);
    // Without a choice the key is left out altogether, not sent as null.
    if (country)
        body["country"] = sstr(*country);
    body["clientPublicKey"] = sstr(clientPublicKey);
    body["platform"] = "windows";
    return body;
}

HeaderList ifNoneMatch(const std::optional<QString>& etag) {
    HeaderList headers;
    if (etag)
        headers.append({QByteArrayLiteral("If-None-Match"), etag->toUtf8()});
    return headers;
}

// Works on the numeric order of Qt's error codes. A 404 is reported as ContentNotFoundError, which
// lies above the first range, so it counts as an answer and its status and body reach the caller.
bool isTransportError(QNetworkReply::NetworkError e) {
    // Connection, TLS and proxy failures: no usable answer arrived.
    return (e > QNetworkReply::NoError && e < QNetworkReply::ContentAccessDenied) ||
           e == QNetworkReply::ProtocolUnknownError || e == QNetworkReply::ProtocolFailure;
}

} // namespace

// Header names compare without regard to case, so "etag" is found as "ETag"; the first match wins.
std::optional<QByteArray> VpnApi::Response::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

VpnApi::VpnApi(const QString& baseUrl, std::chrono::milliseconds timeout, QObject* parent)
    : AccountServer(parent), _root(rootFor(baseUrl)), _timeout(timeout) {}

VpnApi::~VpnApi() = default;

QString VpnApi::rootFor(const QString& baseUrl) {
    QString base = baseUrl;
    // The paths begin with a slash, so trailing ones are removed here: "host//" gives
    // "host/api/v1".
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base + QStringLiteral("/api/v1");
}

// Sends one request and gives whatever HTTP answer comes back, 4xx and 5xx included; judging the
// status is left to the callers.
QCoro::Task<VpnApi::Response> VpnApi::_send(QByteArray method, QString path,
                                            std::optional<Json> body, HeaderList extraHeaders,
                                            QNetworkAccessManager* client) {
    // The bearer token never travels in clear text: such an address is not even contacted.
    if (!tokenSafeAddress(QUrl(_root)))
        throw ApiException(QString::fromLatin1(kInsecureAddress),
                           logRefusedAddress(QStringLiteral("api"), QUrl(_root)));
    QNetworkRequest request(QUrl(_root + path));
    request.setRawHeader("Accept", "application/json");
    if (body)
        request.setRawHeader("Content-Type", "application/json");
    if (_token)
        request.setRawHeader("Authorization", "Bearer " + _token->toUtf8());
    for (const auto& [name, value] : extraHeaders)
        request.setRawHeader(name, value);
    // The bearer token must never follow a redirect to another origin.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy);

    QByteArray payload = body ? QByteArray::fromStdString(body->dump()) : QByteArray();
    // Made at the first request: an app that never signs in never needs one.
    if (!client && !_client)
        _client = new QNetworkAccessManager(this);
    // A client passed in must live until the reply is done; myIp() holds its own across the await.
    QNetworkAccessManager* via = client ? client : _client;
    // Only a GET without a body uses get(); the rest, DELETE with its empty payload included,
    // names its verb through sendCustomRequest().
    std::unique_ptr<QNetworkReply, LaterDeleter> reply(
        body || method != "GET" ? via->sendCustomRequest(request, method, payload)
                                : via->get(request));

    // One limit for the response head, then a fresh one for the body.
    bool timedOut = false;
    bool headSeen = false;
    QTimer limit;
    limit.setSingleShot(true);
    QPointer<QNetworkReply> watched = reply.get();
    // The flag is set before abort(), because aborting finishes the reply and may resume the
    // coroutine at once.
    QObject::connect(&limit, &QTimer::timeout, &limit, [&timedOut, watched] {
        timedOut = true;
        if (watched)
            watched->abort();
    });
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &limit,
                     [&headSeen, &limit, this] {
                         // The signal can come more than once, but only the first restarts the
                         // limit; otherwise each repeat would extend it. With a limit of 10
                         // seconds, a head after 9 seconds leaves the body until second 19.
                         if (!headSeen) {
                             headSeen = true;
                             limit.start(_timeout);
                         }
                     });
    limit.start(_timeout);
    co_await reply.get();
    limit.stop();

    // Tested first, since an aborted reply would otherwise be reported below as a cancelled
    // operation.
    if (timedOut)
        throw ApiException(QStringLiteral("network"), QStringLiteral("timeout"));
    QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (isTransportError(reply->error()) || !status.isValid() || status.toInt() <= 0)
        throw ApiException(QStringLiteral("network"), reply->errorString());

    Response response;
    response.status = status.toInt();
    response.body = reply->readAll();
    response.headers = reply->rawHeaderPairs();
    co_return response;
}

Json VpnApi::_readJson(const Response& response, bool wantArray) {
    if (response.status < 200 || response.status > 299)
        _throwError(response);
    // Malformed or empty text gives a discarded value instead of an exception; it is neither array
    // nor object, so it becomes "bad_response" with the status attached.
    Json value = Json::parse(response.body.constBegin(), response.body.constEnd(), nullptr, false);
    if (wantArray ? !value.is_array() : !value.is_object())
        throw ApiException(QStringLiteral("bad_response"), QString(), response.status);
    return value;
}

// Does not return: every path throws. The expected body is an object whose "error" object may hold
// a "code" and a "message". For status 401, a body that is not JSON gives "unauthorized", an
// object without "error" gives "http_401", and the code "Expired" gives "expired".
void VpnApi::_throwError(const Response& response) {
    const QString fallback = QStringLiteral("http_") + QString::number(response.status);
    const QString unreadable = response.status == 401 ? QStringLiteral("unauthorized") : fallback;
    Json body = Json::parse(response.body.constBegin(), response.body.constEnd(), nullptr, false);
    if (!body.is_object())
        throw ApiException(unreadable, QString(), response.status);
    auto error = body.find("error");
    if (error == body.end() || !error->is_object())
        throw ApiException(fallback, QString(), response.status);

    QString code = fallback;
    QString message;
    auto c = error->find("code");
    if (c != error->end() && !c->is_null()) {
        // A code or message that is present but not text makes the whole body count as unreadable;
        // null is treated like a missing member.
        if (!c->is_string())
            throw ApiException(unreadable, QString(), response.status);
        code = qstr(c->get<std::string>()).toLower();
    }
    auto m = error->find("message");
    if (m != error->end() && !m->is_null()) {
        if (!m->is_string())
            throw ApiException(unreadable, QString(), response.status);
        message = qstr(m->get<std::string>());
    }
    throw ApiException(code, message, response.status);
}

QCoro::Task<Json> VpnApi::createSession(QString deviceLabel, QString idToken) {
    Response r =
        co_await _send("POST", QStringLiteral("/app/session"), sessionBody(deviceLabel, idToken));
    co_return _readJson(r, false);
}

QCoro::Task<> VpnApi::deleteSession() {
    // Only the status matters here; a body in a successful answer is ignored.
    Response r = co_await _send("DELETE", QStringLiteral("/app/session"));
    if (r.status < 200 || r.status > 299)
        _throwError(r);
}

QCoro::Task<SyncResult> VpnApi::sync(std::optional<QString> etag) {
    Response r =
        co_await _send("GET", QStringLiteral("/app/sync"), std::nullopt, ifNoneMatch(etag));
    SyncResult result;
    // Must come before _readJson(), which treats 304 as an error. The data stays absent and the
    // caller's own tag is handed back, since it still describes the current state.
    if (r.status == 304) {
        result.etag = etag;
        co_return result;
    }
    result.data = _readJson(r, false);
    // An answer without the header leaves the tag absent and does not carry over the old one.
    if (auto tag = r.header("ETag"))
        result.etag = QString::fromUtf8(*tag);
    co_return result;
}

QCoro::Task<Json> VpnApi::myIp() {
    // A client of its own, so the answer reflects a fresh connection and not a pooled one.
    std::unique_ptr<QNetworkAccessManager, LaterDeleter> fresh(new QNetworkAccessManager);
    Response r = co_await _send("GET", QStringLiteral("/app/ip"), std::nullopt, {}, fresh.get());
    co_return _readJson(r, false);
}

QCoro::Task<Json> VpnApi::createConfig(QString clientPublicKey, std::optional<QString> country,
                                       QString deviceName) {
    Response r = co_await _send("POST", QStringLiteral("/configs"),
                                configBody(clientPublicKey, country, deviceName));
    co_return _readJson(r, false);
}

QCoro::Task<> VpnApi::revokeConfig(QString id) {
    // encodeURIComponent: everything but the unreserved set and !'()*.
    QString path =
        QStringLiteral("/configs/") + QString::fromLatin1(QUrl::toPercentEncoding(id, "!'()*"));
    // The id was escaped above so that it stays a single path segment: "a/b" is sent as "a%2Fb".
    Response r = co_await _send("DELETE", path);
    if (r.status < 200 || r.status > 299)
        _throwError(r);
}

QCoro::Task<QList<Json>> VpnApi::countries() {
    Response r = co_await _send("GET", QStringLiteral("/countries"));
    Json list = _readJson(r, true);
    QList<Json> out;
    // One entry that is not an object fails the whole call, so a caller does not get a partial
    // list.
    for (const Json& item : list) {
        if (!item.is_object())
            throw ApiException(QStringLiteral("bad_response"), QString(), r.status);
        out.append(item);
    }
    co_return out;
}

} // namespace kavro
