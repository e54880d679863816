#include "desktop/qt_tray_platform.h"

#include "ui/kavro_mark.h"

#include <QCloseEvent>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <stdexcept>

namespace kavro {

namespace {

QIcon trayIcon() {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        paintKavroMark(painter, QPointF(0, 0), size);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QWidget& checked(const QPointer<QWidget>& window) {
    if (!window)
        throw std::runtime_error("no window");
    return *window;
}

} // namespace

QtTrayPlatform::QtTrayPlatform(QWidget* window, QObject* parent)
    : QObject(parent), _window(window) {
    if (window)
        window->installEventFilter(this);
}

QtTrayPlatform::~QtTrayPlatform() = default;

void QtTrayPlatform::setPreventClose(bool prevent) {
    _preventClose = prevent;
}
void QtTrayPlatform::addWindowListener(TrayListener* listener) {
    _windowListener = listener;
}
void QtTrayPlatform::showWindow() {
    QWidget& window = checked(_window);
    window.showNormal();
    window.raise();
}
void QtTrayPlatform::focusWindow() {
    checked(_window).activateWindow();
}
void QtTrayPlatform::hideWindow() {
    checked(_window).hide();
}
void QtTrayPlatform::destroyWindow() {
    QWidget& window = checked(_window);
    window.removeEventFilter(this);
    window.deleteLater();
}

bool QtTrayPlatform::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _window && event->type() == QEvent::Close && _preventClose) {
        event->ignore();
        if (_windowListener)
            _windowListener->onWindowClose();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

QSystemTrayIcon& QtTrayPlatform::tray() {
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        throw std::runtime_error("no system tray");
    if (!_tray) {
        _tray = std::make_unique<QSystemTrayIcon>();
        _menu = std::make_unique<QMenu>();
        _menu->setPalette(_window ? _window->palette() : QPalette());
        connect(_tray.get(), &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    if (!_trayListener)
                        return;
                    if (reason == QSystemTrayIcon::Trigger)
                        _trayListener->onTrayIconMouseDown(true);
                });
        // Qt pops the context menu itself on a right click.
        _tray->setContextMenu(_menu.get());
    }
    return *_tray;
}

void QtTrayPlatform::addTrayListener(TrayListener* listener) {
    tray();
    _trayListener = listener;
}

void QtTrayPlatform::setTrayIcon() {
    tray().setIcon(trayIcon());
    tray().show();
}

void QtTrayPlatform::setToolTip(const QString& text) {
    tray().setToolTip(text);
}

void QtTrayPlatform::setContextMenu(const QList<TrayMenuEntry>& entries) {
    tray();
    _menu->clear();
    for (const TrayMenuEntry& entry : entries) {
        if (entry.separator) {
            _menu->addSeparator();
            continue;
        }
        QAction* action = _menu->addAction(entry.caption);
        action->setEnabled(entry.enabled);
        const QString key = entry.key;
        connect(action, &QAction::triggered, this, [this, key] {
            if (_trayListener)
                _trayListener->onTrayMenuItemClick(key);
        });
    }
}

void QtTrayPlatform::popUpContextMenu() {
    tray();
    _menu->popup(QCursor::pos());
}

void QtTrayPlatform::destroyTray() {
    if (_tray)
        _tray->hide();
    _tray.reset();
    _menu.reset();
}

} // namespace kavro
