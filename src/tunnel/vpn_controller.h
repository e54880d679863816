#pragma once

#include "tunnel/backend.h"

#include <QDateTime>
#include <QObject>
#include <QSet>
#include <deque>
#include <optional>

namespace kavro {

struct SpeedPoint {
    QDateTime time; // local time the statistics arrived
    qint64 rxBps = 0;
    qint64 txBps = 0;
};

// Everything the screens and the tray show about tunnels, and the app's two automatic choices:
// the fastest configuration on connect, and failover when a tunnel breaks.
class VpnController : public QObject {
    Q_OBJECT
public:
    static constexpr int kHistoryLimit = 300;
    static constexpr int kNoPing = 1 << 30; // a configuration without a ping ranks last

    explicit VpnController(TunnelBackend* backend, QObject* parent = nullptr);

    static VpnController* instance() { return _instance; }
    static void setInstance(VpnController* controller) { _instance = controller; }

    TunnelBackend* backend() const { return _backend; }
    const QList<ConfigMeta>& configs() const { return _configs; }
    const TunnelState& state() const { return _state; }
    const TunnelStats& stats() const { return _stats; }
    const std::deque<SpeedPoint>& history() const { return _history; }
    const PingResults& pings() const { return _pings; }
    const std::optional<QString>& error() const { return _error; }
    const QSet<QString>& failedIds() const { return _failedIds; }

    QCoro::Task<> init();
    QCoro::Task<> reload();
    QCoro::Task<> refreshPings();
    // Stores a configuration text or vpn:// key; the service's failure reaches the caller.
    QCoro::Task<ConfigMeta> import(QString text, std::optional<QString> name = std::nullopt);
    void select(const QString& configId);
    std::optional<ConfigMeta> selected() const;
    std::optional<ConfigMeta> active() const;
    std::optional<ConfigMeta> fastest(const QSet<QString>& exclude = {}) const;
    QCoro::Task<> toggle();
    QCoro::Task<> connect(std::optional<QString> configId = std::nullopt);
    QCoro::Task<> disconnect();
    QCoro::Task<> rename(QString configId, QString name);
    QCoro::Task<> remove(QString configId);

signals:
    void changed();

private:
    void _onState(const TunnelState& state);
    void _onStats(const TunnelStats& stats);
    void _onAvailability(bool available);
    QCoro::Task<> _failover(std::optional<QString> failedId);
    std::optional<ConfigMeta> _byId(const std::optional<QString>& id) const;

    static VpnController* _instance;
    TunnelBackend* _backend;
    QList<ConfigMeta> _configs;
    TunnelState _state;
    TunnelStats _stats;
    std::deque<SpeedPoint> _history;
    PingResults _pings;
    std::optional<QString> _error;
    QString _pingFailure; // the last ping failure's code, logged once
    QSet<QString> _failedIds;
};

} // namespace kavro
