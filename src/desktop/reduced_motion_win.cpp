#include "desktop/reduced_motion.h"

#include <windows.h>

namespace kavro {

bool systemReducesMotion() noexcept {
    BOOL animations = TRUE;
    if (!SystemParametersInfoW(SPI_GETCLIENTAREAANIMATION, 0, &animations, 0))
        return false;
    return animations == FALSE;
}

} // namespace kavro
