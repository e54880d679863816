#pragma once

#include "awg/types.h"

#include <string_view>

namespace kavro {

// Parses configuration text; throws AwgConfError naming the rule, key and line broken.
AwgConf parseConf(std::string_view text);

// Names the protocol generation from the obfuscation keys present.
AwgVersion detectAwgVersion(const AwgParams& params);

} // namespace kavro
