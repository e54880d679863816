#pragma once

#include "desktop/screen_capture.h"

#include <windows.h>

namespace kavro {

// The GDI calls one capture makes, in one place so a test can make any of them fail and
// watch that every object is given back.
struct GdiCalls {
    decltype(&::GetSystemMetrics) getSystemMetrics = &::GetSystemMetrics;
    decltype(&::GetDC) getDC = &::GetDC;
    decltype(&::ReleaseDC) releaseDC = &::ReleaseDC;
    decltype(&::CreateCompatibleDC) createCompatibleDC = &::CreateCompatibleDC;
    decltype(&::DeleteDC) deleteDC = &::DeleteDC;
    decltype(&::CreateCompatibleBitmap) createCompatibleBitmap = &::CreateCompatibleBitmap;
    decltype(&::SelectObject) selectObject = &::SelectObject;
    decltype(&::DeleteObject) deleteObject = &::DeleteObject;
    decltype(&::BitBlt) bitBlt = &::BitBlt;
    decltype(&::GetDIBits) getDIBits = &::GetDIBits;
};

// The whole virtual desktop (every monitor, a negative left or top edge included) through
// `gdi`; none when a step fails. Every GDI object is released on every path, also when an
// exception passes, which then travels on.
std::optional<ScreenShot> captureScreenWith(const GdiCalls& gdi);

} // namespace kavro
