#pragma once

#include "desktop/tray_platform.h"

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace kavro {

// The tray and window calls on Qt: QSystemTrayIcon and the main QWidget. Where the desktop has
// no tray the tray calls fail quietly and the window keeps working.
class QtTrayPlatform : public QObject, public TrayPlatform {
    Q_OBJECT
public:
    explicit QtTrayPlatform(QWidget* window, QObject* parent = nullptr);
    ~QtTrayPlatform() override;

    void setPreventClose(bool prevent) override;
    void addWindowListener(TrayListener* listener) override;
    void showWindow() override;
    void focusWindow() override;
    void hideWindow() override;
    void destroyWindow() override;

    void addTrayListener(TrayListener* listener) override;
    void setTrayIcon() override;
    void setToolTip(const QString& text) override;
    void setContextMenu(const QList<TrayMenuEntry>& entries) override;
    void popUpContextMenu() override;
    void destroyTray() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QSystemTrayIcon& tray();

    QPointer<QWidget> _window;
    bool _preventClose = false;
    TrayListener* _windowListener = nullptr;
    TrayListener* _trayListener = nullptr;
    std::unique_ptr<QSystemTrayIcon> _tray;
    std::unique_ptr<QMenu> _menu;
};

} // namespace kavro
