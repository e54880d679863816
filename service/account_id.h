#pragma once

#include <cstdint>

namespace kavro {

// The account a request comes from and that owns what it stores: the uid on Linux; on
// Windows the relative id of a local account's SID, LocalSystem being 0 as root is.
using AccountId = std::uint32_t;

} // namespace kavro
