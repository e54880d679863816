#pragma once

namespace kavro {

// Whether the user asked the system to keep animations to a minimum. Windows: the
// "Show animations in Windows" switch (client-area animations). Elsewhere there is no
// toolkit-wide setting to read, so the answer is no.
bool systemReducesMotion() noexcept;

} // namespace kavro
