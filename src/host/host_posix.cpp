#include "host/host.h"
#include "host/single_instance.h"

#include <QWidget>

namespace kavro {

bool claimSessionEarly() {
    return true; // the lock and socket need the application object
}

bool claimSession(QWidget* window) {
    auto* instance = new SingleInstance({}, window);
    if (instance->claim() == SingleInstance::Claim::another)
        return false;
    QObject::connect(instance, &SingleInstance::activationRequested, window,
                     [window] { SingleInstance::bringToFront(window); });
    return true;
}

void dressWindow(QWidget*) {} // the window manager draws the frame

} // namespace kavro
