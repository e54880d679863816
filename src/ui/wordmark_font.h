#pragma once

#include <cstddef>

namespace kavro {

// The wordmark's face, "Kavro Wordmark" (Light): the capitals and the space of Inter Light,
// made by scripts/make-wordmark-font.sh and built into the program from
// src/ui/fonts/kavro-wordmark-light.otf.
extern const unsigned char kWordmarkFont[];
extern const std::size_t kWordmarkFontSize;

} // namespace kavro
