#include "core/nav.h"

namespace kavro {

AppNav* AppNav::instance() {
    static AppNav* nav = new AppNav; // lives for the whole process
    return nav;
}

void AppNav::go(NavSection section) {
    if (section == _current)
        return;
    _current = section;
    emit changed();
}

} // namespace kavro
