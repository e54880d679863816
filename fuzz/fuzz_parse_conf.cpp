#include "awg/conf.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Any text must parse or fail with AwgConfError; anything else is a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const kavro::AwgConf conf =
            kavro::parseConf(std::string_view(reinterpret_cast<const char*>(data), size));
        (void)conf.hash();
    } catch (const kavro::AwgConfError& e) {
        (void)e.toString();
    }
    return 0;
}
