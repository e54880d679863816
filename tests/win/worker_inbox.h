#pragma once

// The main side of a pipe worker in tests: collects what the worker sends, thread-safe.

#include "tunnel/pipe_transport.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavro::test {

class Inbox {
public:
    WorkerSink sink() {
        return [this](WorkerMessage m) {
            {
                std::lock_guard lock(_mutex);
                _messages.push_back(std::move(m));
            }
            _cv.notify_all();
        };
    }

    // The messages so far, once `done` holds for them or the time is up.
    std::vector<WorkerMessage>
    waitFor(const std::function<bool(const std::vector<WorkerMessage>&)>& done,
            int timeoutMs = 10000) {
        std::unique_lock lock(_mutex);
        _cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return done(_messages); });
        return _messages;
    }
    // All messages, once the worker's last word (WorkerEnded) has arrived.
    std::vector<WorkerMessage> untilEnded(int timeoutMs = 10000) {
        return waitFor(
            [](const auto& m) {
                return !m.empty() && std::holds_alternative<WorkerEnded>(m.back());
            },
            timeoutMs);
    }
    // The command worker's request channel, once it is connected.
    std::shared_ptr<RequestChannel> channel(int timeoutMs = 10000) {
        const auto messages = waitFor([](const auto& m) { return !m.empty(); }, timeoutMs);
        if (messages.empty())
            return nullptr;
        const auto* channel = std::get_if<std::shared_ptr<RequestChannel>>(&messages.front());
        return channel ? *channel : nullptr;
    }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    std::vector<WorkerMessage> _messages;
};

inline std::vector<std::string> texts(const std::vector<WorkerMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages)
        if (const auto* text = std::get_if<std::string>(&m))
            out.push_back(*text);
    return out;
}

// The worker's last message is WorkerEnded and it came exactly once.
inline bool endsOnce(const std::vector<WorkerMessage>& messages) {
    return !messages.empty() && std::holds_alternative<WorkerEnded>(messages.back()) &&
           std::count_if(messages.begin(), messages.end(), [](const WorkerMessage& m) {
               return std::holds_alternative<WorkerEnded>(m);
           }) == 1;
}

inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace kavro::test
