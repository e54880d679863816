#pragma once

#include "core/json.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <chrono>
#include <exception>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

class QNetworkAccessManager;

namespace kavro {

// A failed account server request: "network", "bad_response", "unauthorized", "http_<status>"
// or the lower-case code the server sent. `status` is absent when no response arrived.
class ApiException : public std::exception {
public:
    ApiException(QString code, QString message, std::optional<int> status = std::nullopt);

    QString code;
    QString message;
    std::optional<int> status;

    QString toString() const { return QString::fromStdString(_text); }
    const char* what() const noexcept override { return _text.c_str(); }

private:
    std::string _text;
};

struct SyncResult {
    std::optional<Json> data; // absent when the server answered 304
    std::optional<QString> etag;
};

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// The account server's JSON API. Holds nothing but the session token.
class VpnApi : public QObject {
    Q_OBJECT
public:
    explicit VpnApi(const QString& baseUrl,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20),
                    QObject* parent = nullptr);
    ~VpnApi() override;

    // The base URL without trailing slashes + "/api/v1".
    static QString rootFor(const QString& baseUrl);
    QString root() const { return _root; }

    std::optional<QString> token() const { return _token; }
    void setToken(std::optional<QString> token) { _token = std::move(token); }

    QCoro::Task<Json> createSession(QString deviceLabel, QString idToken);
    QCoro::Task<> deleteSession();
    QCoro::Task<SyncResult> sync(std::optional<QString> etag);
    QCoro::Task<Json> myIp();
    QCoro::Task<Json> createConfig(QString clientPublicKey, std::optional<QString> country,
                                   QString deviceName);
    QCoro::Task<> revokeConfig(QString id);
    QCoro::Task<QList<Json>> countries();

    struct Response {
        int status = 0;
        QByteArray body;
        HeaderList headers;
        std::optional<QByteArray> header(const QByteArray& name) const;
    };

    // One request; the response whatever its status. Transport failures throw "network".
    QCoro::Task<Response> _send(QByteArray method, QString path, std::optional<Json> body = {},
                                HeaderList extraHeaders = {},
                                QNetworkAccessManager* client = nullptr);

    // The decoded body of a 2xx response of the expected shape; else the error step.
    static Json _readJson(const Response& response, bool wantArray);
    [[noreturn]] static void _throwError(const Response& response);

private:
    QString _root;
    std::chrono::milliseconds _timeout;
    QNetworkAccessManager* _client = nullptr;
    std::optional<QString> _token;
};

} // namespace kavro
