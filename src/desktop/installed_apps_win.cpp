// Installed programs on Windows: Start Menu shortcuts of all users and of this user, resolved
// through the shell, and the shell's icon of each program as BGRA pixels.

#include "desktop/installed_apps.h"

#include <windows.h>

#include <objbase.h>
#include <objidl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "core/utf16_win.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

namespace kavro {

namespace fs = std::filesystem;

namespace {

// COM for this worker thread, in the single-threaded apartment, for as long as the scope.
class ComScope {
public:
    ComScope() : _hr(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(_hr))
            CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    HRESULT _hr;
};

std::wstring lower(std::wstring s) {
    if (!s.empty())
        CharLowerBuffW(s.data(), DWORD(s.size()));
    return s;
}

bool endsWithNoCase(const std::wstring& s, const wchar_t* tail) {
    const std::wstring t = tail;
    return s.size() >= t.size() && lower(s.substr(s.size() - t.size())) == lower(t);
}

std::string utf8(const std::wstring& s) {
    return narrow(s.c_str(), int(s.size()));
}

bool isFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The bitmap's pixels as 32-bit BGRA, top row first; nothing when the call fails.
std::optional<std::vector<std::uint8_t>> bits(HDC dc, HBITMAP bitmap, int width, int height) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height; // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint8_t> buffer(std::size_t(width) * height * 4);
    if (GetDIBits(dc, bitmap, 0, UINT(height), buffer.data(), &info, DIB_RGB_COLORS) == 0)
        return std::nullopt;
    return buffer;
}

} // namespace

std::vector<std::wstring> startMenuRoots() {
    std::vector<std::wstring> roots;
    for (const wchar_t* variable : {L"ProgramData", L"APPDATA"}) {
        wchar_t value[MAX_PATH];
        const DWORD n = GetEnvironmentVariableW(variable, value, MAX_PATH);
        if (n > 0 && n < MAX_PATH)
            roots.push_back(std::wstring(value, n) + L"\\Microsoft\\Windows\\Start Menu\\Programs");
    }
    return roots;
}

std::wstring resolveLink(const std::wstring& shortcut) {
    IShellLinkW* link = nullptr;
    IPersistFile* file = nullptr;
    std::wstring target;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link))))
        return {};
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
        SUCCEEDED(file->Load(shortcut.c_str(), STGM_READ))) {
        std::vector<wchar_t> buffer(MAX_PATH, L'\0');
        if (SUCCEEDED(link->GetPath(buffer.data(), MAX_PATH, nullptr, 0)))
            target = buffer.data();
    }
    if (file)
        file->Release();
    link->Release();
    return target;
}

IconPixels iconPixels(HICON icon) {
    IconPixels out;
    HDC dc = GetDC(nullptr);
    ICONINFO parts{};
    if (!dc || !GetIconInfo(icon, &parts)) {
        if (dc)
            ReleaseDC(nullptr, dc);
        return out;
    }
    BITMAP bitmap{};
    // A monochrome icon has no colour bitmap: it gives nothing.
    if (parts.hbmColor && GetObjectW(parts.hbmColor, sizeof(bitmap), &bitmap) &&
        bitmap.bmWidth >= 1 && bitmap.bmWidth <= 256 && bitmap.bmHeight >= 1 &&
        bitmap.bmHeight <= 256) {
        const int width = bitmap.bmWidth;
        const int height = bitmap.bmHeight;
        if (auto pixels = bits(dc, parts.hbmColor, width, height)) {
            const std::size_t count = std::size_t(width) * height;
            bool anyAlpha = false;
            for (std::size_t i = 0; i < count && !anyAlpha; ++i)
                anyAlpha = (*pixels)[i * 4 + 3] != 0;
            if (!anyAlpha) {
                // No alpha channel: opaque where the mask is black, clear elsewhere.
                std::optional<std::vector<std::uint8_t>> mask;
                if (parts.hbmMask)
                    mask = bits(dc, parts.hbmMask, width, height);
                for (std::size_t i = 0; i < count; ++i)
                    (*pixels)[i * 4 + 3] = !mask || (*mask)[i * 4] == 0 ? 255 : 0;
            }
            out.width = width;
            out.height = height;
            out.bgra = std::move(*pixels);
        }
    }
    if (parts.hbmColor)
        DeleteObject(parts.hbmColor);
    if (parts.hbmMask)
        DeleteObject(parts.hbmMask);
    ReleaseDC(nullptr, dc);
    return out;
}

IconPixels fileIcon(const std::wstring& path) {
    SHFILEINFOW info{};
    if (SHGetFileInfoW(path.c_str(), 0, &info, sizeof(info), SHGFI_ICON) == 0 || !info.hIcon)
        return {};
    IconPixels pixels = iconPixels(info.hIcon);
    DestroyIcon(info.hIcon);
    return pixels;
}

std::vector<FoundApp> scanStartMenu(const std::vector<std::wstring>& roots) {
    ComScope com;
    std::vector<std::pair<std::wstring, FoundApp>> found; // keyed by the lower-cased name
    std::set<std::wstring> taken;                         // lower-cased targets
    for (const std::wstring& root : roots) {
        std::error_code ec;
        if (!fs::is_directory(root, ec))
            continue;
        for (auto it = fs::recursive_directory_iterator(
                 root, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const fs::path& shortcut = it->path();
            if (!it->is_regular_file(ec) || !endsWithNoCase(shortcut.filename().wstring(), L".lnk"))
                continue;
            const std::wstring target = resolveLink(shortcut.wstring());
            if (target.empty() || !endsWithNoCase(target, L".exe") || skipApp(utf8(target)))
                continue;
            std::wstring name = shortcut.filename().wstring();
            name.resize(name.size() - 4);
            if (skipApp(utf8(name)) || taken.count(lower(target)) || !isFile(target))
                continue;
            taken.insert(lower(target));
            found.emplace_back(lower(name), FoundApp{utf8(target), utf8(name), fileIcon(target)});
        }
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<FoundApp> apps;
    for (auto& entry : found)
        apps.push_back(std::move(entry.second));
    return apps;
}

std::vector<FoundApp> scanInstalledApps(const std::string&) {
    return scanStartMenu(startMenuRoots());
}

FoundApp describeExecutable(const std::string& path) {
    ComScope com;
    return {path, exeLabel(path), fileIcon(widen(path))};
}

} // namespace kavro
