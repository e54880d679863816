#pragma once

#include "net/vpn_api.h"
#include "support/coro.h"

#include <optional>

namespace kavro::test {

// Runs a task to its end and gives the ApiException it failed with, if any.
template <typename T>
std::optional<ApiException> apiFailure(QCoro::Task<T>&& task) {
    try {
        run(std::move(task));
    } catch (const ApiException& e) {
        return e;
    }
    return std::nullopt;
}

} // namespace kavro::test
