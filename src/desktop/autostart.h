#pragma once

#include <string>

namespace kavro {

// Registers the app to start hidden ("--tray") at the user's sign-in, or removes that entry.
// Throws std::system_error when the system refuses the change.
void setStartupEntry(bool enabled, const std::string& exePath);

// The command line registered for `exePath`: the path quoted, then "--tray".
std::string startupCommand(const std::string& exePath);

#ifndef _WIN32
// The XDG autostart entry written for `exePath`.
std::string autostartEntry(const std::string& exePath);
#endif

} // namespace kavro
