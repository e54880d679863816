#include "awg/scripts.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace kavro {

namespace {

bool isHookKey(std::string_view key) {
    static constexpr std::array<std::string_view, 4> hooks{"postup", "preup", "postdown",
                                                           "predown"};
    return std::any_of(hooks.begin(), hooks.end(), [&](std::string_view hook) {
        return hook.size() == key.size() &&
               std::equal(hook.begin(), hook.end(), key.begin(), [](char a, char b) {
                   return a == std::tolower(static_cast<unsigned char>(b));
               });
    });
}

std::string_view trimmed(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

} // namespace

std::optional<ScriptHook> findScriptHook(std::string_view text) {
    int lineNo = 1;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '\r' && text[i] != '\n')
            continue;
        const std::string_view line = text.substr(start, i - start);
        const std::size_t eq = line.find('=');
        if (eq != std::string_view::npos && eq >= 1) {
            const std::string_view key = trimmed(line.substr(0, eq));
            if (isHookKey(key))
                return ScriptHook{std::string(key), lineNo};
        }
        if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n')
            ++i;
        start = i + 1;
        ++lineNo;
    }
    return std::nullopt;
}

} // namespace kavro
