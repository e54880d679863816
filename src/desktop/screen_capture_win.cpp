#include "desktop/screen_capture_win.h"

namespace kavro {
namespace {

// Runs its action when the scope ends, however it ends.
template <typename Action>
struct OnExit {
    Action action;
    ~OnExit() { action(); }
};
template <typename Action>
OnExit(Action) -> OnExit<Action>;

} // namespace

std::optional<ScreenShot> captureScreenWith(const GdiCalls& gdi) {
    const int left = gdi.getSystemMetrics(SM_XVIRTUALSCREEN);
    const int top = gdi.getSystemMetrics(SM_YVIRTUALSCREEN);
    const int width = gdi.getSystemMetrics(SM_CXVIRTUALSCREEN);
    const int height = gdi.getSystemMetrics(SM_CYVIRTUALSCREEN);
    if (width <= 0 || height <= 0)
        return std::nullopt;

    // Released in the reverse order of acquisition by the guards below.
    HDC screen = gdi.getDC(nullptr);
    if (!screen)
        return std::nullopt;
    OnExit releaseScreen{[&] { gdi.releaseDC(nullptr, screen); }};
    HDC memory = gdi.createCompatibleDC(screen);
    if (!memory)
        return std::nullopt;
    OnExit deleteMemory{[&] { gdi.deleteDC(memory); }};
    HBITMAP bitmap = gdi.createCompatibleBitmap(screen, width, height);
    if (!bitmap)
        return std::nullopt;
    OnExit deleteBitmap{[&] { gdi.deleteObject(bitmap); }};
    HGDIOBJ previous = gdi.selectObject(memory, bitmap);
    if (!previous || previous == HGDI_ERROR)
        return std::nullopt;
    OnExit restoreSelection{[&] { gdi.selectObject(memory, previous); }};

    // The buffer the ScreenShot keeps: the rows land in it directly, with no further copy.
    PixelBuffer pixels = allocatePixels(std::size_t(width) * std::size_t(height) * 4);
    BITMAPINFO info{};
    if (!gdi.bitBlt(memory, 0, 0, width, height, screen, left, top, SRCCOPY))
        return std::nullopt;
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height; // top-down: the first row is the top one
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    if (gdi.getDIBits(memory, bitmap, 0, UINT(height), pixels.get(), &info, DIB_RGB_COLORS) == 0)
        return std::nullopt;
    return ScreenShot{width, height, std::move(pixels)};
}

std::optional<ScreenShot> captureScreen() {
    return captureScreenWith(GdiCalls{});
}

} // namespace kavro
