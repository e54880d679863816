#pragma once

#include "core/json.h"
#include "routing_rules.h"
#include "tunnel/models.h"

#include <QObject>
#include <QString>
#include <optional>
#include <string>
#include <vector>

namespace kavro {

// What a driver needs to bring one configuration up.
struct TunnelTarget {
    QString configId;
    QString endpoint; // host:port of the first peer
    QString text;     // the configuration text
    RoutingSettings routing;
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
    // New routing settings, applied at once to a tunnel that is up.
    virtual void applyRouting(const RoutingSettings&) {}
    // What the driver cannot enforce of these settings, as a routing status error object
    // ({"code", "message", "details"}), or null when it enforces all of them.
    virtual Json routingProblem(const RoutingSettings&) const { return nullptr; }
    // Why the configuration's own addresses must not be given to an account other than root's:
    // one the machine already has, or one the machine reaches through another link by a route
    // of its own (an intranet server's). Nothing when they are free to take.
    virtual std::optional<QString> addressProblem(const std::vector<std::string>&) const {
        return std::nullopt;
    }

    // The routes in force while a tunnel is set up, or nothing when there is none (or the driver
    // keeps no table of its own).
    virtual std::optional<RoutePlan> routePlan() const { return std::nullopt; }
    // The machine's own routes that win over the tunnel's (see Netlink::specificRoutes).
    virtual std::vector<IpPrefix> ownRoutes() const { return {}; }

signals:
    void stateChanged(const kavro::TunnelState& state);
    void statsReady(
        const kavro::Json& stats); // rx_bps, tx_bps, rx_bytes, tx_bytes, ping_ms, handshake_at
};

} // namespace kavro
