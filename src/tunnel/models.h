#pragma once

#include "core/json.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>

// Records exchanged with the tunnel service. fromJson throws ModelDecodeError when a member
// has the wrong type: the service is a peer that can be wrong, and one bad message must not
// take anything else down with it.
namespace kavro {

class ModelDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class TunnelPhase { off, connecting, on, disconnecting, error };
QString phaseName(TunnelPhase phase);
TunnelPhase phaseFromName(const QString& name); // `off` for unknown names

struct TunnelError {
    QString code = QStringLiteral("unknown");
    QString message;

    static TunnelError fromJson(const Json& j);
    Json toJson() const;
    bool operator==(const TunnelError&) const = default;
};

struct TunnelState {
    TunnelPhase phase = TunnelPhase::off;
    std::optional<QString> configId;
    std::optional<QDateTime> since;
    std::optional<TunnelError> error;
    // The service's kill switch holds traffic back while the tunnel is not on ("blocked").
    bool blocked = false;

    static TunnelState fromJson(const Json& j);
    Json toJson() const;
    bool operator==(const TunnelState&) const = default;
};

struct TunnelStats {
    qint64 rxBps = 0;
    qint64 txBps = 0;
    qint64 rxBytes = 0;
    qint64 txBytes = 0;
    std::optional<qint64> pingMs;
    std::optional<QDateTime> handshakeAt;

    static TunnelStats fromJson(const Json& j);
    Json toJson() const;
    bool operator==(const TunnelStats&) const = default;
};

enum class ConfigSource { imported, account };

struct ConfigMeta {
    QString id;
    QString name;
    ConfigSource source = ConfigSource::imported;
    std::optional<QString> remoteId;
    std::optional<QString> country;
    std::optional<QString> city;
    QString endpoint;
    QString version = QStringLiteral("wg");
    QString address;
    bool fullTunnel = true;
    std::optional<QDateTime> expiresAt;
    QDateTime createdAt;

    // A missing "created_at" takes `now` (the moment of reading).
    static ConfigMeta fromJson(const Json& j,
                               const QDateTime& now = QDateTime::currentDateTimeUtc());
    Json toJson() const;
    // Whole days left until expiresAt, rounded up from whole hours; 0 once past.
    std::optional<int> daysLeft(const QDateTime& now = QDateTime::currentDateTimeUtc()) const;
    bool operator==(const ConfigMeta&) const = default;
};

enum class RoutingMode { all, except, only };
QString routingModeName(RoutingMode mode);

struct RoutingSettings {
    RoutingMode mode = RoutingMode::except;
    QStringList apps;
    QStringList rules;
    QStringList sets;

    static RoutingSettings fromJson(const Json& j);
    Json toJson() const;
    RoutingSettings copyWith(std::optional<RoutingMode> mode = {},
                             std::optional<QStringList> apps = {},
                             std::optional<QStringList> rules = {},
                             std::optional<QStringList> sets = {}) const;
    bool operator==(const RoutingSettings&) const = default;
};

struct RoutingStatus {
    std::optional<QString> code;
    std::optional<QString> owner;

    static RoutingStatus fromJson(const Json& j);
    bool operator==(const RoutingStatus&) const = default;
};

struct RoutingVerdict {
    bool viaTunnel = true;
    std::optional<QString> rule;

    static RoutingVerdict fromJson(const Json& j);
    bool operator==(const RoutingVerdict&) const = default;
};

// ISO 8601 in UTC with milliseconds and "Z"; the reading side accepts any ISO 8601 text.
QString isoUtc(const QDateTime& t);
std::optional<QDateTime> parseIsoDate(const Json& value); // absent for non-text or unparsable
Json textOrNull(const std::optional<QString>& value);
Json dateOrNull(const std::optional<QDateTime>& value); // ISO 8601 UTC, or null

} // namespace kavro
