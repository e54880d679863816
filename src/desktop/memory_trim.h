#pragma once

namespace kavro {

// Hands memory the process no longer touches back to the system while only the tray is shown.
// Never fails.
void trimWorkingSet() noexcept;

} // namespace kavro
