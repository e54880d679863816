#include "awg/types.h"
#include "awg/vpn_url.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Any key must decode or fail with AwgConfError; anything else is a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)kavro::decodeVpnUrl(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const kavro::AwgConfError& e) {
        (void)e.toString();
    }
    return 0;
}
