#pragma once

#include "core/json.h"
#include "pinger.h"
#include "routing_rules.h"
#include "tunnel/models.h"

#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavro {

class Background;
class KillSwitch;

// What a driver needs to bring one configuration up.
struct TunnelTarget {
    QString configId;
    QString endpoint; // host:port of the first peer
    QString text;     // the configuration text
    RoutingSettings routing;
};

// Failures tests may order from a driver that can stage them.
class DriverTestHooks {
public:
    virtual ~DriverTestHooks() = default;
    // The next connection attempt ends in `error` instead of `on`.
    virtual void failNextConnect(const TunnelError& error) = 0;
    // Drops the current tunnel to `error` at once; false when no tunnel is up or coming up.
    virtual bool failNow(const TunnelError& error) = 0;
};

// Brings tunnels up and down. The phases are the same for every driver and kept here:
// connecting → on, a switch goes through disconnecting (also while still connecting), a
// failure is error, disconnect is disconnecting → off. Every change is announced with
// stateChanged; while on, statistics come with statsReady, the round-trip time to the server
// measured here too. A driver only does the work: bringUp ends in reportOn or reportFailure,
// bringDown in reportDown (at once or later).
class TunnelDriver : public QObject {
    Q_OBJECT
public:
    TunnelDriver(Background& background, QObject* parent = nullptr);

    virtual QString name() const = 0;
    TunnelState state() const { return _state; }
    // Connecting while another configuration is up or coming up switches: down, then up.
    void connectTunnel(const TunnelTarget& target);
    void disconnectTunnel();

    // Whether it can keep chosen programs out of the tunnel ("apps" of the "except" mode); the
    // routing status says so when it cannot.
    virtual bool excludesApps() const { return false; }
    // New routing settings, applied at once to a tunnel that is up.
    virtual void applyRouting(const RoutingSettings&) {}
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
    // Clears what a crashed earlier run left; called once the service's socket is its own.
    virtual void removeLeftovers() {}
    // A kill switch that works with this driver's tunnels, or nothing.
    virtual std::unique_ptr<KillSwitch> makeKillSwitch(const QString& stateFile) const;
    // Failures tests may order, or nothing when it cannot stage them.
    virtual DriverTestHooks* testHooks() { return nullptr; }

signals:
    void stateChanged(const kavro::TunnelState& state);
    void statsReady(
        const kavro::Json& stats); // rx_bps, tx_bps, rx_bytes, tx_bytes, ping_ms, handshake_at

protected:
    // Starts bringing `target` up.
    virtual void bringUp(const TunnelTarget& target) = 0;
    // Starts taking the current tunnel down.
    virtual void bringDown() = 0;

    void reportOn();
    void reportDown();
    // The driver has cleaned up after the failure.
    void reportFailure(const TunnelError& error);
    // The same tunnel changes phase in place (proving the server again, waiting for the network).
    void reportPhase(TunnelPhase phase, std::optional<TunnelError> error = std::nullopt);
    // Sends the figures with the latest round-trip time, and measures it again.
    void publishStats(TunnelStats stats);
    const TunnelTarget& current() const { return _current; }

private:
    void begin(const TunnelTarget& target);
    void setState(TunnelPhase phase, std::optional<QString> configId,
                  std::optional<TunnelError> error = std::nullopt);

    TunnelState _state;
    TunnelTarget _current;
    std::optional<TunnelTarget> _next; // to bring up once the current tunnel is down
    EndpointPing _ping;
};

} // namespace kavro
