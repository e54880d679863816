#include "background.h"

namespace kavro {

Background::Background(int maxThreads, QObject* parent) : QObject(parent) {
    // Probes mostly wait on the network, so many may run at once on two cores.
    _pool.setMaxThreadCount(maxThreads);
}

Background::~Background() {
    _pool.waitForDone();
}

} // namespace kavro
