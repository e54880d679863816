#include "desktop/reduced_motion.h"

namespace kavro {

bool systemReducesMotion() noexcept {
    return false;
}

} // namespace kavro
