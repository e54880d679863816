#pragma once

#include <QList>
#include <QString>

namespace kavro {

// One line of the tray's context menu.
struct TrayMenuEntry {
    QString key; // empty for a separator
    QString caption;
    bool enabled = true;
    bool separator = false;

    bool operator==(const TrayMenuEntry&) const = default;
};

// What the tray and window components tell their listener.
class TrayListener {
public:
    virtual ~TrayListener() = default;
    virtual void onTrayIconMouseDown(bool leftButton) = 0;
    virtual void onTrayMenuItemClick(const QString& key) = 0;
    virtual void onWindowClose() = 0;
};

// The tray icon with its menu and the main window, as the app drives them. Every call may throw
// std::exception; callers guard each one, because the desktop never stops the app.
class TrayPlatform {
public:
    virtual ~TrayPlatform() = default;

    // Window manager.
    virtual void setPreventClose(bool prevent) = 0;
    virtual void addWindowListener(TrayListener* listener) = 0;
    virtual void showWindow() = 0;
    virtual void focusWindow() = 0;
    virtual void hideWindow() = 0;
    virtual void destroyWindow() = 0;

    // Tray icon and menu.
    virtual void addTrayListener(TrayListener* listener) = 0;
    virtual void setTrayIcon() = 0;
    virtual void setToolTip(const QString& text) = 0;
    virtual void setContextMenu(const QList<TrayMenuEntry>& entries) = 0;
    virtual void popUpContextMenu() = 0;
    virtual void destroyTray() = 0;
};

} // namespace kavro
