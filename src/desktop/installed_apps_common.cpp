/*
 * Plain string rules for the app list: which programs to leave out and how an executable is
 * labelled, without touching the file system.
 */
#include "desktop/installed_apps.h"

#include <regex>

namespace kavro {

bool skipApp(const std::string& text) {
    // Matches anywhere in the text; only the update alternative must end it, so "updater.exe" is
    // skipped and "update-notes" is not.
    static const std::regex pattern(
        "unins|uninstall|setup|install|readme|help|update(r)?\\.exe$|crashreport|elevate",
        std::regex::ECMAScript | std::regex::icase);
    return std::regex_search(text, pattern);
}

std::string exeLabel(const std::string& path) {
    const std::size_t slash = path.find_last_of("\\/");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() >= 4) {
        std::string tail = name.substr(name.size() - 4);
        for (char& c : tail)
            c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (tail == ".exe")
            name.resize(name.size() - 4);
    }
    return name;
}

} // namespace kavro
