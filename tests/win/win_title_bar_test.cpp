/*
 * Checks the title bar helpers against the current user's registry and hand-built window messages.
 * The theme test writes, rewrites and then deletes one value, reading it back after each step, so
 * its order matters.
 */
#include "host/title_bar_win.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace {

constexpr const wchar_t* kPersonalize =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// A null pointer deletes the value, which lets a test produce the unset state as well as 0 and 1.
void setLightTheme(const DWORD* value) {
    HKEY key;
    // Opens the key if it exists and creates it otherwise.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kPersonalize, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (value)
        RegSetValueExW(key, L"AppsUseLightTheme", 0, REG_DWORD,
                       reinterpret_cast<const BYTE*>(value), sizeof(*value));
    else
        RegDeleteValueW(key, L"AppsUseLightTheme");
    RegCloseKey(key);
}

} // namespace

TEST(TitleBar, FollowsAppsUseLightTheme) {
    const DWORD dark = 0;
    const DWORD light = 1;
    setLightTheme(&dark);
    EXPECT_EQ(kavro::appsUseLightTheme(), false);
    setLightTheme(&light);
    EXPECT_EQ(kavro::appsUseLightTheme(), true);
    // Must stay the last of the three changes: the window check below also needs the value absent.
    setLightTheme(nullptr);
    EXPECT_EQ(kavro::appsUseLightTheme(), std::nullopt);

    // Without the value the title bar keeps the system default: nothing is set.
    HWND window = CreateWindowExW(0, L"STATIC", L"KavroVPN", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(kavro::applyTitleBarTheme(window));
    DestroyWindow(window);
}

TEST(TitleBar, RecognisesTheColourChangeMessage) {
    MSG change{};
    change.message = WM_DWMCOLORIZATIONCOLORCHANGED;
    MSG other{};
    other.message = WM_PAINT;
    EXPECT_TRUE(kavro::isColorizationChange(&change));
    EXPECT_FALSE(kavro::isColorizationChange(&other));
    // A null message must be accepted and count as no change.
    EXPECT_FALSE(kavro::isColorizationChange(nullptr));
}
