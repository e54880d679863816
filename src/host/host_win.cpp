#include "desktop/single_instance_win.h"
#include "host/host.h"
#include "host/title_bar_win.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QPointer>
#include <QWidget>

namespace kavro {

namespace {

// Re-applies the title bar's theme when the system's colours change; lives as long as the window.
class TitleBarFollower : public QObject, public QAbstractNativeEventFilter {
public:
    explicit TitleBarFollower(QWidget* window) : QObject(window), _window(window) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    bool nativeEventFilter(const QByteArray&, void* message, qintptr*) override {
        if (_window && isColorizationChange(message))
            applyTitleBarTheme(reinterpret_cast<void*>(_window->winId()));
        return false;
    }

private:
    QPointer<QWidget> _window;
};

} // namespace

bool claimSessionEarly() {
    // Before Qt starts, so a second copy costs next to nothing.
    return claimSingleInstance() != InstanceClaim::another;
}

bool claimSession(QWidget*) {
    return true; // the mutex taken early is the guard
}

void dressWindow(QWidget* window) {
    applyTitleBarTheme(reinterpret_cast<void*>(window->winId()));
    new TitleBarFollower(window);
}

} // namespace kavro
