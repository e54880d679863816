#pragma once

#include "tunnel/backend_exception.h"

#include <chrono>
#include <exception>
#include <optional>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>
#include <type_traits>

namespace kavro::test {

namespace detail {
struct Unit {};
template <typename T>
using Value = std::conditional_t<std::is_void_v<T>, Unit, T>;

template <typename T>
struct Outcome {
    std::optional<Value<T>> value;
    std::exception_ptr error;
};

// QCoro 0.8's waitFor never returns when the task throws, or when it finished before the loop
// started, so tasks are awaited from a wrapper that suspends first and never throws.
template <typename T>
QCoro::Task<Outcome<T>> settled(QCoro::Task<T> task) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    Outcome<T> out;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            out.value = Unit{};
        } else {
            out.value = co_await std::move(task);
        }
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}
} // namespace detail

// Runs a task to its end on the event loop and gives its result (or throws its exception).
template <typename T>
T run(QCoro::Task<T>&& task) {
    auto out = QCoro::waitFor(detail::settled(std::move(task)));
    if (out.error)
        std::rethrow_exception(out.error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*out.value);
}

// Runs a task to its end and gives the BackendException it failed with, if any.
template <typename T>
std::optional<BackendException> failureOf(QCoro::Task<T>&& task) {
    try {
        run(std::move(task));
    } catch (const BackendException& e) {
        return e;
    }
    return std::nullopt;
}

} // namespace kavro::test
