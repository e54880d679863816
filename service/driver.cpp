#include "driver.h"

#include "kill_switch.h"

namespace kavro {

TunnelDriver::TunnelDriver(Background& background, QObject* parent)
    : QObject(parent), _ping(background) {}

std::unique_ptr<KillSwitch> TunnelDriver::makeKillSwitch(const QString&) const {
    return nullptr;
}

void TunnelDriver::setState(TunnelPhase phase, std::optional<QString> configId,
                            std::optional<TunnelError> error) {
    _state.phase = phase;
    _state.configId = std::move(configId);
    _state.since = QDateTime::currentDateTimeUtc();
    _state.error = std::move(error);
    emit stateChanged(_state);
}

void TunnelDriver::begin(const TunnelTarget& target) {
    _current = target;
    setState(TunnelPhase::connecting, target.configId);
    bringUp(target);
}

void TunnelDriver::connectTunnel(const TunnelTarget& target) {
    switch (_state.phase) {
    case TunnelPhase::off:
    case TunnelPhase::error:
        _next.reset();
        begin(target);
        return;
    case TunnelPhase::connecting:
    case TunnelPhase::on:
        if (target.configId == _current.configId)
            return;
        _next = target;
        setState(TunnelPhase::disconnecting, _current.configId);
        bringDown();
        return;
    case TunnelPhase::disconnecting:
        _next = target;
        return;
    }
}

void TunnelDriver::disconnectTunnel() {
    _next.reset();
    switch (_state.phase) {
    case TunnelPhase::connecting:
    case TunnelPhase::on:
        setState(TunnelPhase::disconnecting, _current.configId);
        bringDown();
        return;
    case TunnelPhase::error:
        setState(TunnelPhase::off, std::nullopt); // clears the failure
        return;
    case TunnelPhase::off:
    case TunnelPhase::disconnecting:
        return;
    }
}

void TunnelDriver::reportOn() {
    _ping.reset();
    setState(TunnelPhase::on, _current.configId);
    _ping.measure(_current.endpoint);
}

void TunnelDriver::reportDown() {
    if (_next) {
        const TunnelTarget next = *std::exchange(_next, std::nullopt);
        begin(next);
        return;
    }
    setState(TunnelPhase::off, std::nullopt);
}

void TunnelDriver::reportFailure(const TunnelError& error) {
    _next.reset();
    setState(TunnelPhase::error, _current.configId, error);
}

void TunnelDriver::reportPhase(TunnelPhase phase, std::optional<TunnelError> error) {
    setState(phase, _current.configId, std::move(error));
}

void TunnelDriver::publishStats(TunnelStats stats) {
    if (const auto ms = _ping.last())
        stats.pingMs = static_cast<qint64>(*ms);
    else
        stats.pingMs.reset();
    emit statsReady(stats.toJson());
    _ping.measure(_current.endpoint);
}

} // namespace kavro
