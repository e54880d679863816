#pragma once

#include <string>
#include <string_view>

namespace kavro {

// Decodes a vpn:// key to configuration text; throws AwgConfError with code badVpnUrl.
std::string decodeVpnUrl(std::string_view key);

} // namespace kavro
