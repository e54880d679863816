#pragma once

#include "net/account_net.h"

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

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// The account server's JSON API. Holds nothing but the session token.
class VpnApi : public AccountServer {
    Q_OBJECT
public:
    explicit VpnApi(const QString& baseUrl,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20),
                    QObject* parent = nullptr);
    ~VpnApi() override;

    // The base URL without trailing slashes + "/api/v1".
    static QString rootFor(const QString& baseUrl);
    QString root() const { return _root; }

    std::optional<QString> token() const override { return _token; }
    void setToken(std::optional<QString> token) override { _token = std::move(token); }

    QCoro::Task<Json> createSession(QString deviceLabel, QString idToken) override;
    QCoro::Task<> deleteSession() override;
    QCoro::Task<SyncResult> sync(std::optional<QString> etag) override;
    QCoro::Task<Json> myIp() override;
    QCoro::Task<Json> createConfig(QString clientPublicKey, std::optional<QString> country,
                                   QString deviceName) override;
    QCoro::Task<> revokeConfig(QString id) override;
    QCoro::Task<QList<Json>> countries() override;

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
