#pragma once

#include "core/json.h"
#include "tunnel/models.h"

#include <QObject>
#include <QString>

namespace kavro {

// What a driver needs to bring one configuration up.
struct TunnelTarget {
    QString configId;
    QString endpoint; // host:port of the first peer
    QString text;     // the configuration text
};

// Brings tunnels up and down. It owns the tunnel state: every phase change is announced with
// stateChanged, and while the tunnel is on, statistics come with statsReady.
class TunnelDriver : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual QString name() const = 0;
    virtual TunnelState state() const = 0;
    // Whether it can keep chosen programs out of the tunnel ("apps" of the "except" mode).
    virtual bool excludesApps() const { return false; }
    // Connecting while another configuration is up switches: down, then up.
    virtual void connectTunnel(const TunnelTarget& target) = 0;
    virtual void disconnectTunnel() = 0;

signals:
    void stateChanged(const kavro::TunnelState& state);
    void statsReady(
        const kavro::Json& stats); // rx_bps, tx_bps, rx_bytes, tx_bytes, ping_ms, handshake_at
};

} // namespace kavro
