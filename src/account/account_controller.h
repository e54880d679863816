#pragma once

#include "account/account_models.h"
#include "account/secret_store.h"
#include "net/account_net.h"
#include "tunnel/backend.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace kavro {

// The user's Kavro ID account as the screens see it. Operations never throw for expected
// failures: they leave a code in error() and notify.
class AccountController : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    static AccountController* instance() { return _instance; }
    static void setInstance(AccountController* controller) { _instance = controller; }

    virtual AccountStatus status() const = 0;
    virtual std::optional<UserInfo> user() const = 0;
    virtual std::optional<SubscriptionInfo> subscription() const = 0;
    virtual int slotsUsed() const = 0;
    virtual int slotsTotal() const = 0;
    virtual bool syncing() const = 0;
    virtual std::optional<QString> error() const = 0;
    virtual QString cabinetUrl() const = 0;

    virtual QCoro::Task<> init() = 0;
    virtual QCoro::Task<> signIn() = 0;
    virtual QCoro::Task<> sync() = 0;
    virtual QCoro::Task<bool> createDeviceConfig(std::optional<QString> country,
                                                 QString deviceName) = 0;
    virtual QCoro::Task<bool> revokeConfig(QString remoteId) = 0;
    virtual QCoro::Task<> signOut() = 0;
    virtual QCoro::Task<CountryMap> countries() = 0;
    virtual QCoro::Task<std::optional<IpInfo>> myIp() = 0;

signals:
    void changed();

private:
    static AccountController* _instance;
};

// Keeps the account configurations held by the tunnel service in step with the account
// server. The private keys never leave the service: it generates them and keeps them by key id.
class ApiAccountController : public AccountController {
    Q_OBJECT
public:
    // The computer's host name; none when it cannot be read.
    using HostName = std::function<std::optional<QString>()>;

    // `login` defaults to the Kavro ID issuer, `secrets` to the platform's store. The
    // account server's client and the default sign-in are made at their first use.
    ApiAccountController(TunnelBackend* backend, QString baseUrl,
                         std::unique_ptr<SecretStore> secrets = nullptr,
                         SignInFlow* login = nullptr, HostName hostName = systemHostName(),
                         std::chrono::milliseconds httpTimeout = std::chrono::seconds(20),
                         QObject* parent = nullptr);
    ~ApiAccountController() override;

    // $KAVRO_API_BASE when set, else settings.json's "server", else the build's default.
    static QString configuredBaseUrl();
    // $KAVRO_OIDC_ISSUER when set, else the build's issuer.
    static QString configuredIssuer();
    static HostName systemHostName();
    static QString deviceLabelFor(const std::optional<QString>& hostName);
    static std::optional<QDateTime> _date(const Json& value);

    AccountStatus status() const override { return _status; }
    std::optional<UserInfo> user() const override { return _user; }
    std::optional<SubscriptionInfo> subscription() const override { return _subscription; }
    int slotsUsed() const override { return _slotsUsed; }
    int slotsTotal() const override { return _slotsTotal; }
    bool syncing() const override { return _syncing; }
    std::optional<QString> error() const override { return _error; }
    QString cabinetUrl() const override { return _cabinetUrl; }
    QString deviceLabel() const { return deviceLabelFor(_hostName ? _hostName() : std::nullopt); }

    QCoro::Task<> init() override;
    QCoro::Task<> signIn() override;
    QCoro::Task<> sync() override;
    QCoro::Task<bool> createDeviceConfig(std::optional<QString> country,
                                         QString deviceName) override;
    QCoro::Task<bool> revokeConfig(QString remoteId) override;
    QCoro::Task<> signOut() override;
    QCoro::Task<CountryMap> countries() override;
    QCoro::Task<std::optional<IpInfo>> myIp() override;

    static constexpr const char* kTokenKey = "vpn_token";
    static constexpr const char* kDeviceIdsKey = "vpn_device_remote_ids";
    // A key the service made for a creation that did not go through; the next one uses it.
    static constexpr const char* kWaitingKeyKey = "vpn_waiting_key";

private:
    // The account server's client with the current token; throws ApiException "network" when
    // the network side cannot be loaded.
    AccountServer& _server();
    SignInFlow& _signInFlow();
    QCoro::Task<> _deleteSession();
    // `session` is the sign-in the payload belongs to: once it has ended nothing more is written.
    QCoro::Task<> _apply(const Json& payload, quint64 session);
    QCoro::Task<> _localSignOut(std::optional<QString> error);
    QCoro::Task<> _removeLocal(QString configId); // "config_not_found" counts as done
    QCoro::Task<QList<QString>> _deviceIds();
    QCoro::Task<> _writeDeviceIds(QList<QString> ids);
    QCoro::Task<> _storeToken(QString token);
    QCoro::Task<> _keepWaitingKey(std::optional<GeneratedKey> key);

    TunnelBackend* _backend;
    QString _baseUrl;
    std::chrono::milliseconds _httpTimeout;
    AccountServer* _api = nullptr;
    std::unique_ptr<SecretStore> _secrets;
    SignInFlow* _login;
    HostName _hostName;
    QString _cabinetUrl;
    std::optional<QString> _token; // the session's, sent with every request but the sign-in

    AccountStatus _status = AccountStatus::unknown;
    std::optional<UserInfo> _user;
    std::optional<SubscriptionInfo> _subscription;
    int _slotsUsed = 0;
    int _slotsTotal = 0;
    bool _syncing = false;
    // Bumped by every local sign-out: an answer that arrives for an ended session is dropped.
    quint64 _session = 0;
    std::optional<QString> _error;
    std::optional<QString> _etag;
};

} // namespace kavro
