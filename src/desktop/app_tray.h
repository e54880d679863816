#pragma once

#include "desktop/tray_platform.h"
#include "tunnel/models.h"

#include <QObject>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace kavro {

// Keeps the app alive in the notification area: closing the window hides it, the tray shows
// the tunnel status, and its menu is the one way to quit (turning the tunnel off first).
class AppTray : public QObject, public TrayListener {
    Q_OBJECT
public:
    // The first call creates the one tray over `platform` (kept for the whole process);
    // later calls do nothing.
    static QCoro::Task<> init(TrayPlatform* platform);
    static AppTray* instance();

    static QString statusText(const TunnelState& state, const std::optional<ConfigMeta>& active);
    static QList<TrayMenuEntry> menu(TunnelPhase phase, const QString& status);

    QString signature() const { return _signature; }
    // Whether the icon is in a notification area. Without one (many Linux desktops) nothing
    // could bring a hidden window back, so closing the window quits and nothing starts hidden.
    bool hasIcon() const { return _hasIcon; }

    void onTrayIconMouseDown(bool leftButton) override;
    void onTrayMenuItemClick(const QString& key) override;
    void onWindowClose() override;

    // How long exit waits for the tunnel to go down, and how long a hidden window waits
    // before its memory is trimmed.
    std::chrono::milliseconds exitLimit{5000};
    std::chrono::milliseconds trimDelay{2000};
    std::function<void()> trim; // the working-set trim

    explicit AppTray(TrayPlatform* platform, QObject* parent = nullptr);

    QCoro::Task<> _start();
    void _refresh();
    void _open();
    QCoro::Task<> _exit();

signals:
    void exited(); // the window is gone: the host leaves its loop

private:
    QCoro::Task<> _hideAndTrim();

    TrayPlatform* _platform;
    QString _signature;
    bool _hasIcon = false;
};

} // namespace kavro
