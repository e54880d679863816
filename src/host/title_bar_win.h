#pragma once

#include <optional>

// The main window's title bar follows the system's light or dark app mode.
namespace kavro {

// AppsUseLightTheme of the current user; none when it cannot be read.
std::optional<bool> appsUseLightTheme();
// Sets the immersive dark mode attribute from that value; changes nothing when it is missing.
// Returns whether the attribute was set.
bool applyTitleBarTheme(void* hwnd);
// Whether a native message (an MSG*) says the system's colours changed.
bool isColorizationChange(const void* message);

} // namespace kavro
