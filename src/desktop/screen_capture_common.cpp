#include "desktop/screen_capture.h"

namespace kavro {

PixelBuffer allocatePixels(std::size_t size) {
    auto* data = new std::uint8_t[size];
    return PixelBuffer(
        data, PixelRelease{data, [](void* owner) { delete[] static_cast<std::uint8_t*>(owner); }});
}

} // namespace kavro
