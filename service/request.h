#pragma once

#include "core/json.h"
#include "service_limits.h"

#include <QByteArray>
#include <functional>
#include <set>
#include <string>

namespace kavro {

class Commands;

// What one request line may do to the connection it came on.
struct RequestContext {
    Caller caller;
    // Sends a reply or an event; may be called after the connection has gone (then it drops).
    std::function<void(const Json& message)> send;
    std::function<void(std::set<std::string> topics)> subscribe;
    // Called exactly once per line, when its reply has been sent (at once or later).
    std::function<void()> finished;
};

// Checks a request line's envelope and runs its command. A line nested deeper than maxDepth is
// refused before anything is built from it.
void handleRequestLine(const QByteArray& line, const RequestContext& context, Commands& commands,
                       int maxDepth);

// The error reply: {"id", "ok": false, "error": {"code", "message", "details"}}.
Json errorReply(const Json& id, const std::string& code, const std::string& message,
                const Json& details = Json::object());

} // namespace kavro
