#include "desktop/qr_module.h"

#include "desktop/qr_decode.h"

#include <algorithm>

#ifdef _WIN32
#define KAVRO_QR_EXPORT extern "C" __declspec(dllexport)
#else
#define KAVRO_QR_EXPORT extern "C" __attribute__((visibility("default")))
#endif

KAVRO_QR_EXPORT int kavroQrDecodeInPlace(int width, int height, unsigned char* pixels, char* text,
                                         int capacity) {
    static_assert(std::is_same_v<decltype(&kavroQrDecodeInPlace), kavro::QrDecodeInPlace>);
    std::optional<std::string> found;
    try {
        found = kavro::decodeInPlace(width, height, pixels);
    } catch (...) {
        return -2;
    }
    if (!found)
        return -1;
    const int size = int(found->size());
    if (size <= capacity && text)
        std::copy(found->begin(), found->end(), text); // a count, not a terminated string
    return size;
}
