/*
 * Turns one line of client text into a command call and a JSON reply. The line goes through a
 * depth-limited parse, then checks of its shape, `id`, `cmd` and `args` in that order, and the
 * first check that fails sends an error reply and stops. `subscribe` is answered here on the spot,
 * while other commands go to `Commands::run` with one callback for success and one for failure.
 * Where a line gets a reply, it is sent before `finished` is called.
 */
#include "request.h"

#include "command_error.h"
#include "commands.h"

#include <cstdio>

namespace kavro {

namespace {

const std::set<std::string> kTopics = {"state", "stats", "configs", "routing"};

// Parses one JSON text without ever building a value nested deeper than maxDepth: the parser
// itself keeps its stack on the heap, and deeper values are dropped as they are met.
Json parseBounded(const QByteArray& line, int maxDepth, bool* tooDeep) {
    *tooDeep = false;
    // The top-level value arrives with depth 0. With maxDepth 2, a request object and its `args`
    // object pass, while an array inside `args` starts at depth 2 and is refused.
    Json::parser_callback_t limit = [&](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start ||
             event == Json::parse_event_t::array_start) &&
            depth >= maxDepth) {
            *tooDeep = true;
            return false;
        }
        // Once the limit is hit, whatever follows is discarded too: the rest of the line is still
        // scanned but no longer kept.
        return !*tooDeep;
    };
    // The last argument turns parse exceptions off, so malformed text comes back as a discarded
    // value, which `dispatch` tests for.
    return Json::parse(line.constBegin(), line.constEnd(), limit, false);
}

void subscribe(const Json& id, const Json& args, const RequestContext& context,
               Commands& commands) {
    auto topics = args.find("topics");
    if (topics == args.end() || !topics->is_array()) {
        context.send(errorReply(id, "bad_args", "\"topics\" must be an array of text"));
        return;
    }
    std::set<std::string> wanted;
    for (const auto& t : *topics) {
        if (!t.is_string()) {
            context.send(errorReply(id, "bad_args", "\"topics\" must be an array of text"));
            return;
        }
        if (kTopics.count(t.get<std::string>())) // unknown topics have no events to send
            wanted.insert(t.get<std::string>());
    }
    const bool wantsState = wanted.count("state") > 0;
    const bool wantsRouting = wanted.count("routing") > 0;
    context.subscribe(std::move(wanted));
    // The reply goes out ahead of the first events, so the client sees its `id` confirmed before
    // any topic data sent here. A list without known topics still succeeds and subscribes to the
    // empty set.
    context.send(Json{{"id", id}, {"ok", true}, {"result", Json::object()}});
    if (wantsState)
        context.send(Json{{"event", "state"}, {"data", commands.currentState(context.caller)}});
    if (wantsRouting)
        context.send(
            Json{{"event", "routing"}, {"data", commands.routingStatus(context.caller.uid)}});
}

// True when a command took the request and will call `finished` with its answer.
bool dispatch(const QByteArray& line, const RequestContext& context, Commands& commands,
              int maxDepth) {
    if (line.trimmed().isEmpty())
        return false; // blank lines between requests are harmless
    bool tooDeep = false;
    const Json request = parseBounded(line, maxDepth, &tooDeep);
    // Tested before the discarded check, because a line that is too deep also ends up discarded
    // and would otherwise be reported as "bad_request".
    if (tooDeep) {
        context.send(
            errorReply(nullptr, "request_too_deep",
                       "a request may nest at most " + std::to_string(maxDepth) + " levels"));
        return false;
    }
    if (request.is_discarded() || !request.is_object()) {
        context.send(
            errorReply(nullptr, "bad_request", "a request must be one JSON object per line"));
        return false;
    }
    auto idIt = request.find("id");
    if (idIt == request.end() || !idIt->is_number()) {
        context.send(errorReply(nullptr, "bad_request", "a request needs a numeric \"id\""));
        return false;
    }
    const Json& id = *idIt;
    auto cmdIt = request.find("cmd");
    if (cmdIt == request.end() || !cmdIt->is_string()) {
        context.send(errorReply(id, "bad_request", "a request needs a \"cmd\" text"));
        return false;
    }
    const std::string& cmd = cmdIt->get_ref<const std::string&>();
    auto argsIt = request.find("args");
    static const Json kNoArgs = Json::object();
    // An absent or null `args` counts as an empty object. The static gives the reference something
    // lasting to bind to, with no copy of either side.
    const Json& args = argsIt == request.end() || argsIt->is_null() ? kNoArgs : *argsIt;
    if (!args.is_object()) {
        context.send(errorReply(id, "bad_args", "\"args\" must be an object"));
        return false;
    }
    if (cmd == "subscribe") {
        subscribe(id, args, context, commands);
        return false;
    }
    try {
        // The callbacks hold their own copies of `send`, `finished` and `id`, because they may run
        // after this function has returned and `request` is gone.
        commands.run(
            context.caller, cmd, args,
            [send = context.send, finished = context.finished, id](Json result) {
                Json reply = Json::object();
                reply["id"] = id;
                reply["ok"] = true;
                reply["result"] = result.is_object() ? std::move(result) : Json::object();
                send(reply);
                finished();
            },
            [send = context.send, finished = context.finished, id](const CommandError& e) {
                send(errorReply(id, e.code, e.what(), e.details));
                finished();
            });
        return true;
    } catch (const CommandError& e) {
        context.send(errorReply(id, e.code, e.what(), e.details));
    } catch (const std::exception& e) {
        // Not the client's doing: the journal keeps it for whoever looks after the machine.
        std::fprintf(stderr, "kavrovpn-service: internal error in \"%s\" for uid %u: %s\n",
                     cmd.c_str(), context.caller.uid, e.what());
        std::fflush(stderr);
        context.send(errorReply(id, "internal", e.what()));
    }
    return false;
}

} // namespace

Json errorReply(const Json& id, const std::string& code, const std::string& message,
                const Json& details) {
    Json error = Json::object();
    error["code"] = code;
    error["message"] = message;
    // Details of another type are replaced by an empty object, so clients can count on finding an
    // object here.
    error["details"] = details.is_object() ? details : Json::object();
    Json reply = Json::object();
    reply["id"] = id;
    reply["ok"] = false;
    reply["error"] = std::move(error);
    return reply;
}

void handleRequestLine(const QByteArray& line, const RequestContext& context, Commands& commands,
                       int maxDepth) {
    // A command handed the request answers through its own callback; every other path is
    // finished here.
    if (!dispatch(line, context, commands, maxDepth))
        context.finished();
}

} // namespace kavro
