/*
 * Reads the current user's light or dark app setting from the registry and applies its opposite to
 * a window through the DWM dark mode attribute.
 */
#include "host/title_bar_win.h"

#include <dwmapi.h>
#include <windows.h>

namespace kavro {

namespace {
constexpr DWORD kUseImmersiveDarkMode = 20; // DWMWA_USE_IMMERSIVE_DARK_MODE
}

std::optional<bool> appsUseLightTheme() {
    DWORD value = 0;
    DWORD size = sizeof(value);
    const LSTATUS status = RegGetValueW(
        HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
        L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size);
    // RRF_RT_REG_DWORD makes a value of another type fail here too, just like a missing one.
    if (status != ERROR_SUCCESS)
        return std::nullopt;
    return value != 0;
}

bool applyTitleBarTheme(void* hwnd) {
    const std::optional<bool> light = appsUseLightTheme();
    if (!light)
        return false;
    // The setting speaks of light and the attribute of dark, so 0 in the registry becomes TRUE.
    const BOOL dark = *light ? FALSE : TRUE;
    return SUCCEEDED(
        DwmSetWindowAttribute(static_cast<HWND>(hwnd), kUseImmersiveDarkMode, &dark, sizeof(dark)));
}

bool isColorizationChange(const void* message) {
    return message && static_cast<const MSG*>(message)->message == WM_DWMCOLORIZATIONCOLORCHANGED;
}

} // namespace kavro
