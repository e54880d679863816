#include "awg/cps.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Any template must parse or fail with CpsFormatError; validation never throws.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view tmpl(reinterpret_cast<const char*>(data), size);
    try {
        (void)kavro::cpsSize(kavro::parseCps(tmpl));
    } catch (const kavro::CpsFormatError&) {
    }
    (void)kavro::validateCps(tmpl);
    return 0;
}
