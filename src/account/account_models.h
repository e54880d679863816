#pragma once

#include "core/json.h"

#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <optional>

namespace kavro {

enum class AccountStatus { unknown, signedOut, signingIn, signedIn };

struct UserInfo {
    QString id;
    std::optional<QString> email;
    std::optional<QString> displayName;

    // Throws ApiException "bad_response" for a missing id or a member of the wrong type.
    static UserInfo fromJson(const Json& j);
    bool operator==(const UserInfo&) const = default;
};

struct SubscriptionInfo {
    QString status = QStringLiteral("pending");
    QString planTitle;
    int daysLeft = 0;
    std::optional<QDateTime> expiresAt;

    bool active() const { return status == QLatin1String("active"); }
    bool expiringSoon() const { return active() && daysLeft <= 3; }

    // Throws ApiException "bad_response" for a member of the wrong type.
    static SubscriptionInfo fromJson(const Json& j);
    bool operator==(const SubscriptionInfo&) const = default;
};

// The public address the account server sees.
struct IpInfo {
    QString ip;
    std::optional<QString> country;
    bool operator==(const IpInfo&) const = default;
};

// Country code to availability, in the server's order.
using CountryMap = QList<QPair<QString, bool>>;

// The argument of the service's "upsert_app_config".
struct AppConfigInput {
    std::optional<QString> keyId; // only when a new configuration is created
    QString remoteId;
    QString name;
    std::optional<QString> country;
    std::optional<QString> city;
    QString address;
    std::optional<QString> presharedKey;
    std::optional<QDateTime> expiresAt;
    Json node;
    Json obfuscation;

    // From a configuration of the sync payload and the node it points to.
    static AppConfigInput from(const Json& config, const Json& node, std::optional<QString> keyId);
    // "key_id" is left out entirely without a key id, so the service keeps the key it has.
    Json toJson() const;
};

// The sync payload, read whole before anything is changed so a malformed one changes nothing.
struct SyncPayload {
    std::optional<UserInfo> user;                 // absent: the previous user stays
    std::optional<SubscriptionInfo> subscription; // absent: no subscription
    std::optional<int> slotsTotal;
    std::optional<int> slotsUsed;
    QList<Json> nodes;   // objects only
    QList<Json> configs; // objects only, each with a text "id"

    static SyncPayload parse(const Json& j);

    const Json* node(const Json& id) const;
    const Json* config(const QString& id) const;
    // Ids of every configuration not revoked.
    QList<QString> keepIds() const;
};

// Member readers shared by the account code: absent and null give none, another type throws
// ApiException "bad_response".
std::optional<QString> optText(const Json& object, const char* key);
std::optional<double> optNumber(const Json& object, const char* key);
// A number truncated towards zero and held within the range of int.
int truncatedInt(double value);

// The first line, cut to 140 characters with "…" when longer.
QString shortened(const QString& text);

} // namespace kavro
