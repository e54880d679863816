/*
 * Builds the sign-in command, quoting the path so spaces don't split it.
 */
#include "desktop/autostart.h"

namespace kavro {

std::string startupCommand(const std::string& exePath) {
    return "\"" + exePath + "\" --tray";
}

} // namespace kavro
