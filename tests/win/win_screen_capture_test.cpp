#include "desktop/screen_capture_win.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <windows.h>

namespace {

constexpr const wchar_t* kBandClass = L"KavroCaptureBands";
constexpr int kBand = 100;
constexpr COLORREF kColours[] = {RGB(0xff, 0, 0), RGB(0, 0xff, 0), RGB(0, 0, 0xff),
                                 RGB(0x12, 0x34, 0x56)};

LRESULT CALLBACK paintBands(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != WM_PAINT)
        return DefWindowProcW(window, message, wParam, lParam);
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    for (int i = 0; i < 4; ++i) {
        HBRUSH brush = CreateSolidBrush(kColours[i]);
        const RECT band{i * kBand, 0, (i + 1) * kBand, kBand};
        FillRect(dc, &band, brush);
        DeleteObject(brush);
    }
    EndPaint(window, &paint);
    return 0;
}

void pumpMessages(DWORD milliseconds) {
    const DWORD end = GetTickCount() + milliseconds;
    while (GetTickCount() < end) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
        Sleep(10);
    }
}

// A top-most window of four 100 × 100 colour bands in a row at a known screen place.
class BandWindow {
public:
    BandWindow(int x, int y) {
        WNDCLASSW type{};
        type.lpfnWndProc = paintBands;
        type.hInstance = GetModuleHandleW(nullptr);
        type.lpszClassName = kBandClass;
        RegisterClassW(&type);
        _window = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kBandClass, L"",
                                  WS_POPUP | WS_VISIBLE, x, y, 4 * kBand, kBand, nullptr, nullptr,
                                  type.hInstance, nullptr);
        UpdateWindow(_window);
        // Ready once both ends of it are on the screen, however long a busy X server takes to
        // show it (a fixed wait was too short when other tests ran beside this one).
        HDC screen = GetDC(nullptr);
        const DWORD end = GetTickCount() + 10000;
        do {
            pumpMessages(50);
        } while ((GetPixel(screen, x + 5, y + 5) != kColours[0] ||
                  GetPixel(screen, x + 4 * kBand - 5, y + kBand - 5) != kColours[3]) &&
                 GetTickCount() < end);
        ReleaseDC(nullptr, screen);
    }
    ~BandWindow() { DestroyWindow(_window); }
    bool created() const { return _window != nullptr; }

private:
    HWND _window = nullptr;
};

COLORREF colourAt(const kavro::ScreenShot& shot, int x, int y) {
    const std::uint8_t* p = shot.pixels.get() + (std::size_t(y) * shot.width + x) * 4;
    return RGB(p[2], p[1], p[0]);
}

// The bands of a window at screen x, y, read where they must be in a picture whose top-left
// corner is the screen point left, top.
void expectBands(const kavro::ScreenShot& shot, int x, int y, int left, int top) {
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(colourAt(shot, x - left + i * kBand + 5, y - top + 5), kColours[i])
            << "band " << i;
        EXPECT_EQ(colourAt(shot, x - left + i * kBand + kBand - 5, y - top + kBand - 5),
                  kColours[i])
            << "band " << i;
    }
}

// GDI calls that keep a ledger of what is held, and can fail (or throw) at one chosen step.
enum class Step { metrics, getDC, createDC, createBitmap, select, bitBlt, getDIBits, none };

struct Ledger {
    Step failing = Step::none;
    bool throwAtBitBlt = false;
    // Pretends a monitor this wide and tall lies left of and above the primary one: Wine shows
    // one screen, whose device context has nothing at negative coordinates.
    int shift = 0;
    int acquired = 0;
    int held = 0;
    HBITMAP bitmap = nullptr;
    HDC memory = nullptr;
    bool selected = false;
    bool deletedWhileSelected = false;
} ledger;

int WINAPI metrics(int index) {
    if (ledger.failing == Step::metrics && index == SM_CXVIRTUALSCREEN)
        return 0;
    const int real = GetSystemMetrics(index);
    if (index == SM_XVIRTUALSCREEN || index == SM_YVIRTUALSCREEN)
        return real - ledger.shift;
    if (index == SM_CXVIRTUALSCREEN || index == SM_CYVIRTUALSCREEN)
        return real + ledger.shift;
    return real;
}
HDC WINAPI getDC(HWND window) {
    if (ledger.failing == Step::getDC)
        return nullptr;
    ++ledger.acquired, ++ledger.held;
    return GetDC(window);
}
int WINAPI releaseDC(HWND window, HDC dc) {
    --ledger.held;
    return ReleaseDC(window, dc);
}
HDC WINAPI createDC(HDC dc) {
    if (ledger.failing == Step::createDC)
        return nullptr;
    ++ledger.acquired, ++ledger.held;
    return ledger.memory = CreateCompatibleDC(dc);
}
BOOL WINAPI deleteDC(HDC dc) {
    --ledger.held;
    return DeleteDC(dc);
}
HBITMAP WINAPI createBitmap(HDC dc, int width, int height) {
    if (ledger.failing == Step::createBitmap)
        return nullptr;
    ++ledger.acquired, ++ledger.held;
    return ledger.bitmap = CreateCompatibleBitmap(dc, width, height);
}
BOOL WINAPI deleteObject(HGDIOBJ object) {
    --ledger.held;
    ledger.deletedWhileSelected |= ledger.selected;
    return DeleteObject(object);
}
HGDIOBJ WINAPI selectObject(HDC dc, HGDIOBJ object) {
    if (ledger.failing == Step::select)
        return nullptr;
    const bool bitmapIn = object == ledger.bitmap;
    if (bitmapIn)
        ++ledger.acquired, ++ledger.held;
    else
        --ledger.held;
    ledger.selected = bitmapIn;
    return SelectObject(dc, object);
}
BOOL WINAPI bitBlt(HDC to, int x, int y, int w, int h, HDC from, int fromX, int fromY, DWORD op) {
    if (ledger.throwAtBitBlt)
        throw std::runtime_error("out of luck");
    if (ledger.failing == Step::bitBlt)
        return FALSE;
    EXPECT_EQ(op, DWORD(SRCCOPY));
    // The picture starts at the desktop's top-left corner; the pretended monitor stays black.
    EXPECT_EQ(fromX, GetSystemMetrics(SM_XVIRTUALSCREEN) - ledger.shift);
    EXPECT_EQ(fromY, GetSystemMetrics(SM_YVIRTUALSCREEN) - ledger.shift);
    const int s = ledger.shift;
    return BitBlt(to, x + s, y + s, w - s, h - s, from, fromX + s, fromY + s, op);
}
int WINAPI getDIBits(HDC dc, HBITMAP bitmap, UINT first, UINT lines, LPVOID bits, LPBITMAPINFO info,
                     UINT usage) {
    if (ledger.failing == Step::getDIBits)
        return 0;
    return GetDIBits(dc, bitmap, first, lines, bits, info, usage);
}

// Everything given back, and really gone: the handles the capture made no longer exist.
void expectAllReleased() {
    EXPECT_EQ(ledger.held, 0);
    EXPECT_FALSE(ledger.deletedWhileSelected);
    if (ledger.bitmap) {
        EXPECT_EQ(GetObjectType(ledger.bitmap), 0u);
    }
    if (ledger.memory) {
        EXPECT_EQ(GetObjectType(ledger.memory), 0u);
    }
}

kavro::GdiCalls recordingCalls() {
    kavro::GdiCalls calls;
    calls.getSystemMetrics = metrics;
    calls.getDC = getDC;
    calls.releaseDC = releaseDC;
    calls.createCompatibleDC = createDC;
    calls.deleteDC = deleteDC;
    calls.createCompatibleBitmap = createBitmap;
    calls.selectObject = selectObject;
    calls.deleteObject = deleteObject;
    calls.bitBlt = bitBlt;
    calls.getDIBits = getDIBits;
    return calls;
}

} // namespace

// A window of known colours drawn at a known place appears at that place in the picture,
// which covers the whole virtual desktop.
TEST(ScreenCapture, WindowAppearsWhereItIsShown) {
    BandWindow window(300, 200);
    ASSERT_TRUE(window.created());
    const auto shot = kavro::captureScreen();
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->width, GetSystemMetrics(SM_CXVIRTUALSCREEN));
    EXPECT_EQ(shot->height, GetSystemMetrics(SM_CYVIRTUALSCREEN));
    expectBands(*shot, 300, 200, GetSystemMetrics(SM_XVIRTUALSCREEN),
                GetSystemMetrics(SM_YVIRTUALSCREEN));
}

// With a monitor left of and above the primary one the picture starts at the negative edges,
// so everything on the primary monitor moves right and down by that monitor's size.
TEST(ScreenCapture, PictureStartsAtNegativeEdges) {
    BandWindow window(300, 200);
    ASSERT_TRUE(window.created());
    ledger = Ledger{};
    ledger.shift = 240;
    const auto shot = kavro::captureScreenWith(recordingCalls());
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->width, GetSystemMetrics(SM_CXVIRTUALSCREEN) + 240);
    expectBands(*shot, 300, 200, GetSystemMetrics(SM_XVIRTUALSCREEN) - 240,
                GetSystemMetrics(SM_YVIRTUALSCREEN) - 240);
    expectAllReleased();
}

// A failing step gives no picture and gives back everything taken before it, the bitmap
// only after it is no longer selected.
std::string stepName(const testing::TestParamInfo<std::pair<Step, int>>& info) {
    static const char* const names[] = {
        "GetSystemMetrics", "GetDC",  "CreateCompatibleDC", "CreateCompatibleBitmap",
        "SelectObject",     "BitBlt", "GetDIBits"};
    return names[int(info.param.first)];
}

class FailingStep : public testing::TestWithParam<std::pair<Step, int>> {};

TEST_P(FailingStep, GivesNoneAndReleasesEverything) {
    ledger = Ledger{};
    ledger.failing = GetParam().first;
    EXPECT_FALSE(kavro::captureScreenWith(recordingCalls()));
    EXPECT_EQ(ledger.acquired, GetParam().second) << "the failing step was not reached";
    expectAllReleased();
}

INSTANTIATE_TEST_SUITE_P(ScreenCapture, FailingStep,
                         testing::Values(std::pair{Step::metrics, 0}, std::pair{Step::getDC, 0},
                                         std::pair{Step::createDC, 1},
                                         std::pair{Step::createBitmap, 2},
                                         std::pair{Step::select, 3}, std::pair{Step::bitBlt, 4},
                                         std::pair{Step::getDIBits, 4}),
                         stepName);

TEST(ScreenCapture, ExceptionReleasesEverythingAndTravelsOn) {
    ledger = Ledger{};
    ledger.throwAtBitBlt = true;
    EXPECT_THROW(kavro::captureScreenWith(recordingCalls()), std::runtime_error);
    EXPECT_EQ(ledger.acquired, 4);
    expectAllReleased();
}
