#pragma once

#include "core/json.h"

#include <stdexcept>
#include <string>

namespace kavro {

// A failed command: the code, message and details of the error reply.
class CommandError : public std::runtime_error {
public:
    CommandError(std::string code, const std::string& message, Json details = Json::object())
        : std::runtime_error(message), code(std::move(code)), details(std::move(details)) {}

    std::string code;
    Json details;
};

} // namespace kavro
