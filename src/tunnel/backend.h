#pragma once

#include "core/json.h"
#include "tunnel/backend_exception.h"
#include "tunnel/models.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <qcoro/qcorotask.h>

namespace kavro {

// Pings by config id; absent when the configuration did not answer.
using PingResults = QHash<QString, std::optional<int>>;

// The kill switch as the service keeps it: wanted, and holding traffic now.
struct KillSwitchStatus {
    bool enabled = false;
    bool armed = false;
};

struct GeneratedKey {
    QString keyId;
    QString publicKey;
};

// The app's view of the tunnel service. Every operation fails with a BackendException.
class TunnelBackend : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual QCoro::Task<> start() = 0;
    virtual TunnelState state() const = 0;
    virtual std::optional<RoutingStatus> lastRoutingStatus() const = 0;

    virtual QCoro::Task<QList<ConfigMeta>> list() = 0;
    virtual QCoro::Task<> connect(const QString& configId) = 0;
    virtual QCoro::Task<> disconnect() = 0;
    virtual QCoro::Task<PingResults> ping(const QStringList& configIds) = 0;
    virtual QCoro::Task<ConfigMeta> importConf(const QString& text,
                                               const std::optional<QString>& name) = 0;
    virtual QCoro::Task<> remove(const QString& configId) = 0;
    virtual QCoro::Task<ConfigMeta> rename(const QString& configId, const QString& name) = 0;
    virtual QCoro::Task<GeneratedKey> genKey() = 0;
    virtual QCoro::Task<ConfigMeta> upsertAppConfig(const Json& input) = 0;
    virtual QCoro::Task<RoutingSettings> getRouting() = 0;
    virtual QCoro::Task<Json> setRouting(const RoutingSettings& settings) = 0;
    virtual QCoro::Task<RoutingVerdict> explain(const QString& host) = 0;
    // What the service said it offers beyond the common commands ("killswitch"); empty until
    // it answered, and for services that announce nothing.
    virtual QStringList features() const = 0;
    virtual QCoro::Task<KillSwitchStatus> killSwitch() = 0;
    virtual QCoro::Task<KillSwitchStatus> setKillSwitch(bool enabled) = 0;

signals:
    // Only what is published after a listener connects reaches it.
    void states(const kavro::TunnelState& state);
    void stats(const kavro::TunnelStats& stats);
    void configsChanged(const QList<kavro::ConfigMeta>& configs);
    void routingStatus(const kavro::RoutingStatus& status);
    // The service went away (false) or answers again after a start (true).
    void availabilityChanged(bool available);
};

} // namespace kavro
