#include "app/state_announcer.h"

#include "core/app_settings.h"
#include "core/l10n.h"
#include "screens/home/home_status.h"
#include "tunnel/vpn_controller.h"
#include "ui/accessibility.h"

#include <QWidget>

namespace kavro {

StateAnnouncer::StateAnnouncer(QWidget* window) : QObject(window), _window(window) {
    if (auto* vpn = VpnController::instance()) {
        _phase = vpn->state().phase; // the state at start is on screen, not news
        connect(vpn, &VpnController::changed, this, &StateAnnouncer::_onChanged);
    }
    _locale = AppSettings::instance()->locale();
    AppSettings::onChange({AppSettings::Key::locale}, this, [this] { _onSettings(); });
}

// After a language switch the last sentence is held in the new language too (a reader that
// reads the element again hears it in the UI's language), without being said again.
void StateAnnouncer::_onSettings() {
    const QString locale = AppSettings::instance()->locale();
    if (locale == _locale)
        return;
    _locale = locale;
    if (!a11y::lastAnnouncement(_window).isEmpty())
        a11y::restate(_window, _currentSentence());
}

QString StateAnnouncer::_currentSentence() const {
    auto* vpn = VpnController::instance();
    if (!vpn)
        return {};
    const TunnelState& state = vpn->state();
    QString name;
    for (const ConfigMeta& config : vpn->configs())
        if (state.configId && config.id == *state.configId)
            name = config.name;
    return sentence(state, name);
}

QString StateAnnouncer::sentence(const TunnelState& state, const QString& configName) {
    switch (state.phase) {
    case TunnelPhase::connecting:
        return kavro::tr(QStringLiteral("Подключаемся…"), QStringLiteral("Connecting…"));
    case TunnelPhase::on:
        return configName.isEmpty() ? kavro::tr(QStringLiteral("Защита включена"),
                                                QStringLiteral("Protection is on"))
                                    : kavro::tr(QStringLiteral("Защита включена: %1"),
                                                QStringLiteral("Protection is on: %1"))
                                          .arg(configName);
    case TunnelPhase::disconnecting:
        return kavro::tr(QStringLiteral("Отключаем…"), QStringLiteral("Disconnecting…"));
    case TunnelPhase::off:
        return kavro::tr(QStringLiteral("Защита выключена"), QStringLiteral("Protection is off"));
    case TunnelPhase::error:
        return kavro::tr(QStringLiteral("Нет соединения. "), QStringLiteral("No connection. ")) +
               HomeStatus::errorHint(state.error);
    }
    return {};
}

void StateAnnouncer::_onChanged() {
    auto* vpn = VpnController::instance();
    if (!vpn)
        return;
    const TunnelState& state = vpn->state();
    if (_phase == state.phase)
        return;
    _phase = state.phase;
    a11y::announce(_window, _currentSentence(), state.phase == TunnelPhase::error);
}

} // namespace kavro
