#pragma once

namespace kavro {

// Hands memory the process no longer touches back to the system while only the tray is shown.
// Never fails.
void trimWorkingSet() noexcept;

// Returns heap pages freed by a dropped screen to the system, without touching what is in use.
// Never fails.
void releaseFreedHeap() noexcept;

} // namespace kavro
