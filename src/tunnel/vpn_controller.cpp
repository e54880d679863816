#include "tunnel/vpn_controller.h"

#include "core/app_log.h"
#include "core/app_settings.h"

namespace kavro {

VpnController* VpnController::_instance = nullptr;

VpnController::VpnController(TunnelBackend* backend, QObject* parent)
    : QObject(parent), _backend(backend) {}

QCoro::Task<> VpnController::init() {
    try {
        co_await _backend->start();
    } catch (const BackendException& e) {
        _error = e.code;
    } catch (...) {
        _error = QStringLiteral("unavailable");
    }
    QObject::connect(_backend, &TunnelBackend::states, this, &VpnController::_onState);
    QObject::connect(_backend, &TunnelBackend::stats, this, &VpnController::_onStats);
    QObject::connect(_backend, &TunnelBackend::configsChanged, this,
                     [this](const QList<ConfigMeta>& configs) {
                         _configs = configs;
                         emit changed();
                     });
    QObject::connect(_backend, &TunnelBackend::availabilityChanged, this,
                     &VpnController::_onAvailability);
    _state = _backend->state();
    co_await reload();
}

QCoro::Task<> VpnController::reload() {
    try {
        _configs = co_await _backend->list();
        _error.reset();
    } catch (const BackendException& e) {
        _error = e.code;
    }
    emit changed();
}

QCoro::Task<> VpnController::refreshPings() {
    if (_configs.isEmpty())
        co_return;
    QStringList ids;
    for (const ConfigMeta& c : _configs)
        ids << c.id;
    try {
        _pings = co_await _backend->ping(ids);
    } catch (const BackendException& e) {
        // Pings stay as they were; a failure is noted once, not at every refresh.
        if (e.code != _pingFailure)
            AppLog::error(QStringLiteral("ping"), e);
        _pingFailure = e.code;
        co_return;
    }
    _pingFailure.clear();
    emit changed();
}

QCoro::Task<ConfigMeta> VpnController::import(QString text, std::optional<QString> name) {
    const ConfigMeta meta = co_await _backend->importConf(text, name);
    co_await reload();
    if (_configs.size() == 1)
        select(_configs.front().id);
    co_return meta;
}

void VpnController::select(const QString& configId) {
    AppSettings::instance()->setSelectedConfigId(configId);
    emit changed();
}

std::optional<ConfigMeta> VpnController::_byId(const std::optional<QString>& id) const {
    if (!id)
        return std::nullopt;
    for (const ConfigMeta& c : _configs)
        if (c.id == *id)
            return c;
    return std::nullopt;
}

std::optional<ConfigMeta> VpnController::selected() const {
    if (auto picked = _byId(AppSettings::instance()->selectedConfigId()))
        return picked;
    if (_configs.isEmpty())
        return std::nullopt;
    return _configs.front();
}

std::optional<ConfigMeta> VpnController::active() const {
    return _byId(_state.configId);
}

std::optional<ConfigMeta> VpnController::fastest(const QSet<QString>& exclude) const {
    std::optional<ConfigMeta> best;
    int bestPing = 0;
    for (const ConfigMeta& c : _configs) {
        if (exclude.contains(c.id))
            continue;
        const int ping = _pings.value(c.id).value_or(kNoPing);
        if (!best || ping < bestPing) { // strict: the earlier one wins a tie
            best = c;
            bestPing = ping;
        }
    }
    return best;
}

QCoro::Task<> VpnController::toggle() {
    if (_state.phase == TunnelPhase::off || _state.phase == TunnelPhase::error)
        co_await connect();
    else
        co_await disconnect();
}

QCoro::Task<> VpnController::connect(std::optional<QString> configId) {
    if (!configId && AppSettings::instance()->autoSelect()) {
        _failedIds.clear();
        co_await refreshPings();
        if (auto best = fastest())
            configId = best->id;
    }
    if (!configId) {
        if (auto picked = selected())
            configId = picked->id;
    }
    if (!configId)
        co_return;
    _error.reset();
    try {
        co_await _backend->connect(*configId);
    } catch (const BackendException& e) {
        _error = e.code;
        emit changed();
    }
}

QCoro::Task<> VpnController::disconnect() {
    _failedIds.clear();
    try {
        co_await _backend->disconnect();
    } catch (const BackendException& e) {
        _error = e.code;
        emit changed();
    }
}

QCoro::Task<> VpnController::rename(QString configId, QString name) {
    co_await _backend->rename(configId, name);
    co_await reload();
}

QCoro::Task<> VpnController::remove(QString configId) {
    co_await _backend->remove(configId);
    co_await reload();
}

void VpnController::_onState(const TunnelState& state) {
    const TunnelPhase previous = _state.phase;
    _state = state;
    if (state.phase != TunnelPhase::on)
        _stats = TunnelStats{};
    else
        _history.clear(); // every "on" starts a fresh chart
    emit changed();

    const bool broke = previous == TunnelPhase::on ||
                       (state.error && state.error->code == QLatin1String("handshake_timeout"));
    if (AppSettings::instance()->autoSelect() && state.phase == TunnelPhase::error && broke)
        _failover(state.configId); // runs on its own; the service's events decide the outcome
}

QCoro::Task<> VpnController::_failover(std::optional<QString> failedId) {
    if (failedId)
        _failedIds.insert(*failedId);
    co_await refreshPings();
    const auto next = fastest(_failedIds);
    if (!next) {
        _failedIds.clear(); // every configuration failed in this run: stay in error
        co_return;
    }
    co_await connect(next->id);
}

void VpnController::_onAvailability(bool available) {
    if (available) {
        // Back after a restart: the list and the state may have changed while it was away.
        _state = _backend->state();
        reload();
        return;
    }
    _error = QStringLiteral("unavailable"); // shown at once, not on the next press
    emit changed();
}

void VpnController::_onStats(const TunnelStats& stats) {
    _stats = stats;
    _history.push_back(SpeedPoint{QDateTime::currentDateTime(), stats.rxBps, stats.txBps});
    while (_history.size() > kHistoryLimit)
        _history.pop_front();
    emit changed();
}

} // namespace kavro
