#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavro {

struct ScriptHook {
    std::string key; // as written: "PostUp", "predown", ...
    int line = 0;    // 1-based
};

// The first PostUp/PreUp/PostDown/PreDown line, in any section and letter case. Comments are
// not stripped first, so a hook behind "#" does not count.
std::optional<ScriptHook> findScriptHook(std::string_view text);

} // namespace kavro
