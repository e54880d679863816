#pragma once

// The programs installed on this computer, for the routing screen's list of apps. Plain C++
// (no Qt): the Windows twin is cross-built and tested under Wine.

#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kavro {

// An icon as 32-bit BGRA pixels with straight alpha, top row first; empty when there is none.
struct IconPixels {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bgra;
    bool empty() const { return bgra.empty(); }
};

// One program: its executable, its display name and its icon. Texts are UTF-8.
struct FoundApp {
    std::string path;
    std::string name;
    IconPixels icon;
};

// Installers, uninstallers, readmes, help, updaters and crash reporters are not worth offering.
bool skipApp(const std::string& text);
// The last component of a path (split at "\" or "/") without a final ".exe" in any letter case.
std::string exeLabel(const std::string& path);

// The installed programs sorted by name: Start Menu shortcuts on Windows, desktop entries of the
// XDG application folders elsewhere, named in `language` where an entry says ("ru", "en").
// Slow; callers run it on a worker.
std::vector<FoundApp> scanInstalledApps(const std::string& language);
// One executable picked by hand: its path, exeLabel and its icon when one can be made.
FoundApp describeExecutable(const std::string& path);

#ifdef _WIN32
// The Start Menu folders of all users and of this user, each only when its variable is set.
std::vector<std::wstring> startMenuRoots();
// The shortcuts under `roots` that lead to an existing program; the first shortcut wins.
std::vector<FoundApp> scanStartMenu(const std::vector<std::wstring>& roots);
// The target of a shortcut; empty when it cannot be resolved.
std::wstring resolveLink(const std::wstring& shortcut);
// The shell's large icon of a file; empty when the file has none that can be read.
IconPixels fileIcon(const std::wstring& path);
// The pixels of an icon handle (the handle stays the caller's).
IconPixels iconPixels(HICON icon);
#else
// Where desktop entries are looked for, and what resolves their programs and names.
struct XdgScan {
    std::string dataHome;              // $XDG_DATA_HOME, or ~/.local/share
    std::vector<std::string> dataDirs; // $XDG_DATA_DIRS, or /usr/local/share and /usr/share
    std::string path;                  // $PATH
    std::string language;              // "ru", "en": picks Name[language] when present
    int iconSize = 48;                 // rendered icons are at most this wide and high (≤ 256)

    // From the environment, with the given language.
    static XdgScan fromEnvironment(const std::string& language);
};
std::vector<FoundApp> scanDesktopEntries(const XdgScan& where);
#endif

} // namespace kavro
