#include "desktop/screen_qr.h"

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <string>
#include <windows.h>

namespace {

// Where the fixture shows its code: away from the windows other suites open near the corner.
constexpr int kX = 1900, kY = 1000;
constexpr int kModule = 6, kQuiet = 4;

std::wstring ownFolder() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring self(path, n);
    return self.substr(0, self.rfind(L'\\'));
}

// Another program showing the code; ended with the object.
class QrFixture {
public:
    QrFixture() {
        const std::wstring dir = ownFolder();
        std::wstring command = L"\"" + dir + L"\\win_qr_fixture.exe\" \"" + dir +
                               L"\\qr_fixture_modules.txt\" " + std::to_wstring(kX) + L" " +
                               std::to_wstring(kY);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        _started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                  nullptr, &startup, &_process) != 0;
    }
    ~QrFixture() {
        if (_started) {
            TerminateProcess(_process.hProcess, 0);
            WaitForSingleObject(_process.hProcess, 5000);
            CloseHandle(_process.hProcess);
            CloseHandle(_process.hThread);
        }
    }
    bool started() const { return _started; }

    // True once the code's top-left finder (dark) and the quiet zone before it (light) are on
    // the screen, however long a busy X server takes to show the window.
    bool shown() const {
        HDC screen = GetDC(nullptr);
        bool ready = false;
        for (int i = 0; i < 200 && !ready; ++i) {
            ready = GetPixel(screen, kX + kQuiet * kModule + 2, kY + kQuiet * kModule + 2) ==
                        RGB(0, 0, 0) &&
                    GetPixel(screen, kX + 2, kY + 2) == RGB(0xff, 0xff, 0xff);
            if (!ready)
                Sleep(50);
        }
        ReleaseDC(nullptr, screen);
        return ready;
    }

private:
    PROCESS_INFORMATION _process{};
    bool _started = false;
};

} // namespace

// The whole scan as the app runs it: the desktop photographed with GDI, the decoder module
// loaded from beside the program, the code of another program's window read.
TEST(ScreenQr, ReadsTheCodeAnotherProgramShows) {
    int argc = 1;
    char name[] = "win_screen_qr_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    QrFixture fixture;
    ASSERT_TRUE(fixture.started()) << "cannot start win_qr_fixture.exe: " << GetLastError();
    ASSERT_TRUE(fixture.shown()) << "the fixture's code never showed on the screen";
    const kavro::ScreenQrResult found = QCoro::waitFor(kavro::scanScreenQr());
    ASSERT_TRUE(found.text.has_value()) << found.reason.value_or(QString()).toStdString();
    EXPECT_EQ(found.text->toStdString(), KAVRO_QR_FIXTURE_TEXT);
}
