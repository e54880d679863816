/*
 * Converts text between UTF-8 and UTF-16, each way in two passes: the first call only measures,
 * the second fills a string of that size.
 */
#pragma once

// UTF-8 <-> UTF-16 for the Win32 calls of the Windows-only files.

#include <windows.h>

#include <string>

namespace kavro {

inline std::wstring widen(const std::string& s) {
    if (s.empty())
        return {};
    // The length is passed explicitly, so no terminator is counted into the result.
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
    return out;
}

inline std::string narrow(const wchar_t* s, int len) {
    if (len <= 0)
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, s, len, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s, len, out.data(), n, nullptr, nullptr);
    return out;
}

} // namespace kavro
