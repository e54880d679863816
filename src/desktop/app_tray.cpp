/*
 * Runs the notification-area side of the app through a TrayPlatform. init makes the one tray and
 * _start hooks it up as a listener; from then on a change of the tunnel or the settings leads to
 * _refresh, which touches the icon only when its signature differs. Clicks and window closing come
 * in through the listener methods. Quitting goes through _exit, which gives the tunnel a limited
 * time to go down before it removes the tray and the window.
 */
#include "desktop/app_tray.h"

#include "core/app_settings.h"
#include "core/l10n.h"
#include "desktop/memory_trim.h"
#include "tunnel/vpn_controller.h"

#include <QPointer>
#include <QTimer>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

namespace kavro {

namespace {

AppTray*& theTray() {
    static AppTray* tray = nullptr;
    return tray;
}

// Runs the guarded platform call; the desktop never stops the app.
template <class F>
bool guarded(F&& call) {
    // Callers that depend on the outcome read the result; the others drop it, so one failing step
    // does not hold up the next.
    try {
        call();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Fires once when a task it watches has ended, however it ended.
class Latch : public QObject {
    Q_OBJECT
public:
    // Kept beside the signal, because a signal emitted before anyone waits for it is lost.
    bool fired = false;
    void fire() {
        fired = true;
        emit done();
    }
signals:
    void done();
};

QCoro::Task<> disconnectInto(QPointer<Latch> latch) {
    try {
        if (auto* vpn = VpnController::instance())
            co_await vpn->disconnect();
    } catch (const std::exception&) {
    }
    // Reached after success and after a caught failure alike. The guarded pointer is null when the
    // waiting side gave up and deleted the latch.
    if (latch)
        latch->fire();
}

} // namespace

AppTray::AppTray(TrayPlatform* platform, QObject* parent)
    : QObject(parent), trim(trimWorkingSet), _platform(platform) {}

AppTray* AppTray::instance() {
    return theTray();
}

QCoro::Task<> AppTray::init(TrayPlatform* platform) {
    // The pointer is set before _start is awaited, so a further call made meanwhile already
    // returns here.
    if (theTray())
        co_return;
    theTray() = new AppTray(platform); // lives for the whole process
    co_await theTray()->_start();
}

QString AppTray::statusText(const TunnelState& state, const std::optional<ConfigMeta>& active) {
    switch (state.phase) {
    case TunnelPhase::off:
        return kavro::tr("Не защищено", "Not protected");
    case TunnelPhase::connecting:
        return kavro::tr("Подключаемся…", "Connecting…");
    case TunnelPhase::on:
        if (active)
            return kavro::tr("Защищено · ", "Protected · ") + active->name;
        return kavro::tr("Защищено", "Protected");
    case TunnelPhase::disconnecting:
        return kavro::tr("Отключаем…", "Disconnecting…");
    case TunnelPhase::error:
        return kavro::tr("Нет соединения", "No connection");
    }
    return {};
}

QList<TrayMenuEntry> AppTray::menu(TunnelPhase phase, const QString& status) {
    // While connecting, the item already offers Disconnect; the error phase offers Connect, just
    // as off does.
    const bool goingUp = phase == TunnelPhase::on || phase == TunnelPhase::connecting;
    const TrayMenuEntry separator{{}, {}, true, true};
    return {
        {QStringLiteral("status"), status, false, false},
        separator,
        {QStringLiteral("toggle"),
         goingUp ? kavro::tr("Отключить", "Disconnect") : kavro::tr("Подключить", "Connect"),
         phase != TunnelPhase::disconnecting, false},
        {QStringLiteral("open"), kavro::tr("Открыть KavroVPN", "Open KavroVPN"), true, false},
        separator,
        {QStringLiteral("exit"), kavro::tr("Выход", "Exit"), true, false},
    };
}

QCoro::Task<> AppTray::_start() {
    // Without interception the window simply closes; the rest still works.
    if (guarded([&] { _platform->setPreventClose(true); }))
        guarded([&] { _platform->addWindowListener(this); });
    // Without the listener no click could arrive, so no icon is placed. _hasIcon stays false, and
    // closing the window then quits.
    if (!guarded([&] { _platform->addTrayListener(this); }))
        co_return;
    _hasIcon = guarded([&] { _platform->setTrayIcon(); });
    if (auto* vpn = VpnController::instance())
        connect(vpn, &VpnController::changed, this, &AppTray::_refresh);
    connect(AppSettings::instance(), &AppSettings::changed, this, &AppTray::_refresh);
    _refresh();
}

void AppTray::_refresh() {
    const VpnController* vpn = VpnController::instance();
    const TunnelState state = vpn ? vpn->state() : TunnelState{};
    const QString status = statusText(state, vpn ? vpn->active() : std::nullopt);
    // The locale is included so that a switch of language rebuilds the menu labels, the phase
    // because the toggle item depends on it.
    const QString signature =
        phaseName(state.phase) + '|' + status + '|' + AppSettings::instance()->locale();
    if (signature == _signature)
        return;
    // Stored first and never rolled back: a failing tray is not retried for the same state.
    _signature = signature;
    guarded([&] { _platform->setToolTip(QStringLiteral("KavroVPN · ") + status); });
    guarded([&] { _platform->setContextMenu(menu(state.phase, status)); });
}

void AppTray::onTrayIconMouseDown(bool leftButton) {
    if (leftButton)
        _open();
    else
        guarded([&] { _platform->popUpContextMenu(); });
}

void AppTray::onTrayMenuItemClick(const QString& key) {
    if (key == QLatin1String("toggle")) {
        if (auto* vpn = VpnController::instance())
            vpn->toggle();
    } else if (key == QLatin1String("open")) {
        _open();
    } else if (key == QLatin1String("exit")) {
        _exit();
    }
}

void AppTray::_open() {
    guarded([&] { _platform->showWindow(); });
    guarded([&] { _platform->focusWindow(); });
}

void AppTray::onWindowClose() {
    if (_hasIcon)
        _hideAndTrim();
    else
        _exit(); // the same way out as the tray's Exit: the tunnel goes down first
}

QCoro::Task<> AppTray::_hideAndTrim() {
    // The tray may be gone when the delay ends, so after the wait it is reached only through this
    // pointer.
    QPointer<AppTray> self(this);
    guarded([&] { _platform->hideWindow(); });
    co_await QCoro::sleepFor(trimDelay);
    if (self && self->trim)
        self->trim();
}

QCoro::Task<> AppTray::_exit() {
    QPointer<AppTray> self(this);
    auto* latch = new Latch;
    // Not awaited: it runs to its first suspension and then carries on by itself, while this
    // coroutine waits for the latch no longer than exitLimit.
    disconnectInto(latch);
    // A disconnect that ended without suspending has fired already; waiting for its signal now
    // would use up the whole limit.
    if (!latch->fired)
        co_await qCoro(latch, &Latch::done, exitLimit);
    latch->deleteLater();
    if (!self)
        co_return;
    guarded([&] { _platform->destroyTray(); });
    guarded([&] { _platform->setPreventClose(false); });
    guarded([&] { _platform->destroyWindow(); });
    emit exited();
}

} // namespace kavro

#include "app_tray.moc"
