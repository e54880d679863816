#pragma once

// Reading a command's arguments: a member of the wrong type is the client's fault (bad_args).

#include "command_error.h"
#include "core/json.h"
#include "text_rules.h"

#include <QString>
#include <optional>

namespace kavro {

[[noreturn]] inline void badArgs(const std::string& message, Json details = Json::object()) {
    throw CommandError("bad_args", message, std::move(details));
}

inline QString textArg(const Json& args, const char* name) {
    auto it = args.find(name);
    if (it == args.end() || !it->is_string())
        badArgs(std::string("\"") + name + "\" must be text");
    return qstr(it->get<std::string>());
}

// Text, or absent when the member is missing or null.
inline std::optional<QString> optTextArg(const Json& args, const char* name) {
    auto it = args.find(name);
    if (it == args.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        badArgs(std::string("\"") + name + "\" must be text or null");
    return qstr(it->get<std::string>());
}

// A name shown to the user (config name, country, city), trimmed; invalid_name when it is empty,
// too long or holds characters that would disguise it.
inline QString checkedName(const QString& value, const char* member, int maxLength) {
    QString name = value.trimmed();
    if (auto problem = nameProblem(name, maxLength))
        throw CommandError("invalid_name", std::string("\"") + member + "\" " + sstr(*problem),
                           Json{{"member", member}});
    return name;
}

} // namespace kavro
