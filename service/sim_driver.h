#pragma once

#include "driver.h"
#include "pinger.h"

#include <QTimer>
#include <optional>
#include <random>

namespace kavro {

class Background;

// A scripted stand-in for a tunnel: phases follow each other after a fixed step, traffic
// figures are invented (only the ping is measured), and tests can order failures.
class SimDriver : public TunnelDriver {
    Q_OBJECT
public:
    SimDriver(Background& background, int stepMs, int statsMs, QObject* parent = nullptr);

    QString name() const override { return QStringLiteral("sim"); }
    // Simulated program exclusions always "work", unless it is told to act as a driver
    // without them.
    bool excludesApps() const override { return _excludesApps; }
    void setExcludesApps(bool excludes) { _excludesApps = excludes; }
    TunnelState state() const override { return _state; }
    void connectTunnel(const TunnelTarget& target) override;
    void disconnectTunnel() override;

    // The next connection attempt ends in `error` with this failure instead of `on`.
    void failNextConnect(const TunnelError& error);
    // Drops the current tunnel to `error` at once; false when no tunnel is up or coming up.
    bool failNow(const TunnelError& error);

private:
    void setState(TunnelPhase phase, std::optional<QString> configId,
                  std::optional<TunnelError> error = std::nullopt);
    void beginConnecting(const TunnelTarget& target);
    void beginDisconnecting();
    void stepDone();
    void emitStats();

    QTimer _step;
    QTimer _statsTimer;
    TunnelState _state;
    TunnelTarget _current;
    std::optional<TunnelTarget> _next; // to bring up once the current tunnel is down
    std::optional<TunnelError> _failNext;
    bool _excludesApps = true;

    qint64 _rxBytes = 0;
    qint64 _txBytes = 0;
    EndpointPing _ping;
    QDateTime _handshakeAt;
    std::mt19937 _rng{std::random_device{}()};
};

} // namespace kavro
