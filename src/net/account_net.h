#pragma once

// The account layer's way to the network: the account server's API and the browser sign-in.
// Their code, and Qt's network module with it, is loaded by the app at its first use (a user
// who never signs in never maps it); the CLI and the suites link it in.

#include "core/json.h"
#include "net/account_errors.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

namespace kavro {

struct SyncResult {
    std::optional<Json> data; // absent when the server answered 304
    std::optional<QString> etag;
};

// The account server's JSON API. Failures throw ApiException.
class AccountServer : public QObject {
public:
    using QObject::QObject;

    virtual std::optional<QString> token() const = 0;
    virtual void setToken(std::optional<QString> token) = 0;

    virtual QCoro::Task<Json> createSession(QString deviceLabel, QString idToken) = 0;
    virtual QCoro::Task<> deleteSession() = 0;
    virtual QCoro::Task<SyncResult> sync(std::optional<QString> etag) = 0;
    virtual QCoro::Task<Json> myIp() = 0;
    virtual QCoro::Task<Json> createConfig(QString clientPublicKey, std::optional<QString> country,
                                           QString deviceName) = 0;
    virtual QCoro::Task<> revokeConfig(QString id) = 0;
    virtual QCoro::Task<QList<Json>> countries() = 0;
};

// A sign-in through the browser that gives an ID token; failures throw LoginException.
class SignInFlow : public QObject {
public:
    using QObject::QObject;

    virtual QCoro::Task<QString> signIn() = 0;
};

// Writes one record to the app's error log: where, what kind, what.
using NetLog = void (*)(const QString& tag, const QString& type, const QString& text);

// What the network side makes. The objects have no parent; the caller owns them.
struct AccountNet {
    AccountServer* (*makeServer)(const QString& baseUrl, std::chrono::milliseconds timeout);
    SignInFlow* (*makeSignIn)(const QString& issuer);
};

// The network side, loaded or linked in, kept for the rest of the run; nullptr when it cannot
// be had (the reason is in the error log).
const AccountNet* accountNet();

// The table behind both: refusals of insecure addresses are written through `log`.
const AccountNet* accountNetTable(NetLog log);

// The module the app loads, beside the program, and its one entry (an AccountNetEntry).
#ifdef _WIN32
inline constexpr char kNetModuleFile[] = "kavro_net.dll";
#else
inline constexpr char kNetModuleFile[] = "libkavro_net.so";
#endif
inline constexpr char kNetEntrySymbol[] = "kavroAccountNet";
using AccountNetEntry = const AccountNet* (*)(NetLog log);

} // namespace kavro
