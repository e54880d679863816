#include "sim_driver.h"

#include "background.h"
#include "pinger.h"

#include <QPointer>
#include <cstdio>

namespace kavro {

namespace {

constexpr qint64 kHandshakeEverySecs = 120; // how often a live tunnel renews its handshake

} // namespace

SimDriver::SimDriver(Background& background, int stepMs, int statsMs, QObject* parent)
    : TunnelDriver(parent), _ping(background) {
    _step.setSingleShot(true);
    _step.setInterval(stepMs);
    connect(&_step, &QTimer::timeout, this, &SimDriver::stepDone);
    _statsTimer.setInterval(statsMs);
    connect(&_statsTimer, &QTimer::timeout, this, &SimDriver::emitStats);
    std::fprintf(stderr, "kavrovpn-service: sim driver: traffic figures are simulated\n");
    std::fflush(stderr);
}

void SimDriver::setState(TunnelPhase phase, std::optional<QString> configId,
                         std::optional<TunnelError> error) {
    _state.phase = phase;
    _state.configId = std::move(configId);
    _state.since = QDateTime::currentDateTimeUtc();
    _state.error = std::move(error);
    emit stateChanged(_state);
}

void SimDriver::beginConnecting(const TunnelTarget& target) {
    _current = target;
    _statsTimer.stop();
    setState(TunnelPhase::connecting, target.configId);
    _step.start();
}

void SimDriver::beginDisconnecting() {
    _statsTimer.stop();
    setState(TunnelPhase::disconnecting, _current.configId);
    _step.start();
}

void SimDriver::connectTunnel(const TunnelTarget& target) {
    switch (_state.phase) {
    case TunnelPhase::off:
    case TunnelPhase::error:
        _next.reset();
        beginConnecting(target);
        return;
    case TunnelPhase::connecting:
        if (target.configId != _current.configId)
            beginConnecting(target); // restarts the step for the new target
        return;
    case TunnelPhase::on:
        if (target.configId == _current.configId)
            return;
        _next = target;
        beginDisconnecting();
        return;
    case TunnelPhase::disconnecting:
        _next = target;
        return;
    }
}

void SimDriver::disconnectTunnel() {
    _next.reset();
    switch (_state.phase) {
    case TunnelPhase::connecting:
    case TunnelPhase::on:
        beginDisconnecting();
        return;
    case TunnelPhase::error:
        setState(TunnelPhase::off, std::nullopt); // clears the failure
        return;
    case TunnelPhase::off:
    case TunnelPhase::disconnecting:
        return;
    }
}

void SimDriver::failNextConnect(const TunnelError& error) {
    _failNext = error;
}

bool SimDriver::failNow(const TunnelError& error) {
    if (_state.phase == TunnelPhase::off || _state.phase == TunnelPhase::error)
        return false;
    _step.stop();
    _statsTimer.stop();
    _next.reset();
    setState(TunnelPhase::error, _current.configId, error);
    return true;
}

void SimDriver::stepDone() {
    if (_state.phase == TunnelPhase::connecting) {
        if (_failNext) {
            TunnelError error = *_failNext;
            _failNext.reset();
            setState(TunnelPhase::error, _current.configId, error);
            return;
        }
        _rxBytes = 0;
        _txBytes = 0;
        _ping.reset();
        _handshakeAt = QDateTime::currentDateTimeUtc();
        setState(TunnelPhase::on, _current.configId);
        _statsTimer.start();
        _ping.measure(_current.endpoint);
    } else if (_state.phase == TunnelPhase::disconnecting) {
        if (_next) {
            TunnelTarget next = *_next;
            _next.reset();
            beginConnecting(next);
        } else {
            setState(TunnelPhase::off, std::nullopt);
        }
    }
}

void SimDriver::emitStats() {
    if (_state.phase != TunnelPhase::on)
        return;
    const double seconds = _statsTimer.interval() / 1000.0;
    std::uniform_int_distribution<qint64> rx(20'000, 400'000);
    std::uniform_int_distribution<qint64> tx(5'000, 80'000);
    qint64 rxBps = rx(_rng);
    qint64 txBps = tx(_rng);
    _rxBytes += static_cast<qint64>(rxBps * seconds) + 1; // always grows, even at tiny intervals
    _txBytes += static_cast<qint64>(txBps * seconds) + 1;
    auto now = QDateTime::currentDateTimeUtc();
    if (_handshakeAt.secsTo(now) >= kHandshakeEverySecs)
        _handshakeAt = now;

    Json stats = Json::object();
    stats["rx_bps"] = rxBps;
    stats["tx_bps"] = txBps;
    stats["rx_bytes"] = _rxBytes;
    stats["tx_bytes"] = _txBytes;
    stats["ping_ms"] = _ping.last() ? Json(roundMs(*_ping.last())) : Json(nullptr);
    stats["handshake_at"] = sstr(isoUtc(_handshakeAt));
    emit statsReady(stats);
    _ping.measure(_current.endpoint);
}

} // namespace kavro
