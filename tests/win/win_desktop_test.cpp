/*
 * Runs the startup entry, working-set trimming and single-instance code against the real registry,
 * memory and windows of the current user. The executable has two roles: a static initializer looks
 * for an environment variable and, when it is set, claims the mutex and exits before any test
 * starts. The single-instance test launches its own program in that role and reads the result from
 * the exit code. The registry tests write to the real Run keys of the account, so they change the
 * values they name.
 */
#include "desktop/autostart.h"
#include "desktop/memory_trim.h"
#include "desktop/single_instance_win.h"

#include <gtest/gtest.h>
#include <string>
#include <system_error>
#include <vector>
#include <windows.h>

namespace {

constexpr const wchar_t* kRun = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kApproved =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
constexpr const wchar_t* kHostClass = L"KavroTestHost";

// Started again as the "second copy": claims the mutex named in the environment and reports
// the outcome as its exit code, before any test runs.
[[maybe_unused]] const int kChildMode = [] {
    wchar_t name[256];
    wchar_t title[256];
    // A return of 0 means the variable is not set, as in an ordinary test run; the initializer
    // then ends and main goes on.
    if (GetEnvironmentVariableW(L"KAVRO_CLAIM_MUTEX", name, 256) == 0)
        return 0;
    GetEnvironmentVariableW(L"KAVRO_CLAIM_TITLE", title, 256);
    const auto claim = kavro::claimSingleInstance(name, title, kHostClass);
    // The codes stay clear of the 0 and 1 that a Google Test run returns, so a child that ran the
    // tests instead cannot pass for a claim result.
    ExitProcess(claim == kavro::InstanceClaim::another ? 3
                : claim == kavro::InstanceClaim::first ? 4
                                                       : 5);
}();

// Opens the key when it already exists, keeping its values. A failed ASSERT leaves only this
// helper; the calling test carries on.
void createKey(const wchar_t* path) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// The value's type and bytes; type 0 when it is missing.
std::pair<DWORD, std::vector<BYTE>> readValue(const wchar_t* path, const wchar_t* name) {
    DWORD type = 0;
    DWORD size = 0;
    // With no buffer this call only asks for type and size. RRF_NOEXPAND keeps an expandable
    // string in its stored form.
    if (RegGetValueW(HKEY_CURRENT_USER, path, name, RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr,
                     &size) != ERROR_SUCCESS)
        return {0, {}};
    std::vector<BYTE> data(size);
    RegGetValueW(HKEY_CURRENT_USER, path, name, RRF_RT_ANY | RRF_NOEXPAND, &type, data.data(),
                 &size);
    // The first size may be larger than needed for strings; the second call sets the count really
    // copied.
    data.resize(size);
    return {type, data};
}

// Leaves out the stored terminating null: "C:\other.exe" is 13 wide characters or 26 bytes, and 26
// / 2 - 1 gives 12. The data must hold at least that null.
std::wstring textOf(const std::vector<BYTE>& data) {
    return std::wstring(reinterpret_cast<const wchar_t*>(data.data()),
                        data.size() / sizeof(wchar_t) - 1);
}

} // namespace

TEST(Autostart, WritesRewritesAndRemovesBothValues) {
    createKey(kRun);
    createKey(kApproved);
    HKEY run;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_ALL_ACCESS, &run), ERROR_SUCCESS);
    const wchar_t other[] = L"C:\\other.exe";
    // An unrelated neighbour, checked at the end to show that removal touches only the program's
    // own value. REG_SZ data includes the terminating null, which sizeof counts.
    RegSetValueExW(run, L"Other", 0, REG_SZ, reinterpret_cast<const BYTE*>(other), sizeof other);
    RegCloseKey(run);

    const std::string exe = "C:\\Program Files\\Kavro VPN\\KavroVPN.exe";
    for (int round = 0; round < 2; ++round) { // enabling twice rewrites the same data
        kavro::setStartupEntry(true, exe);
        const auto [runType, runData] = readValue(kRun, L"KavroVPN");
        EXPECT_EQ(runType, DWORD(REG_SZ));
        EXPECT_EQ(textOf(runData), L"\"C:\\Program Files\\Kavro VPN\\KavroVPN.exe\" --tray");
        const auto [approvedType, approvedData] = readValue(kApproved, L"KavroVPN");
        EXPECT_EQ(approvedType, DWORD(REG_BINARY));
        // The whole value is compared, 02 followed by eleven zero bytes, so a wrong length fails
        // too.
        std::vector<BYTE> expected(12, 0);
        expected[0] = 0x02;
        EXPECT_EQ(approvedData, expected);
    }

    kavro::setStartupEntry(false, exe);
    EXPECT_EQ(readValue(kRun, L"KavroVPN").first, DWORD(0));
    EXPECT_EQ(readValue(kApproved, L"KavroVPN").first, DWORD(0));
    EXPECT_EQ(textOf(readValue(kRun, L"Other").second), L"C:\\other.exe");
    EXPECT_NO_THROW(kavro::setStartupEntry(false, exe)); // nothing left to remove
}

TEST(Autostart, MissingApprovedKeyFailsAfterTheRunValue) {
    createKey(kRun);
    // Without this key the second write fails. The Run value is written before it and is not
    // rolled back when the exception leaves.
    RegDeleteKeyW(HKEY_CURRENT_USER, kApproved);
    EXPECT_THROW(kavro::setStartupEntry(true, "C:\\KavroVPN.exe"), std::system_error);
    EXPECT_EQ(textOf(readValue(kRun, L"KavroVPN").second), L"\"C:\\KavroVPN.exe\" --tray");
    // Also a check: removal has to cope with the missing key, since an exception here would fail
    // the test.
    kavro::setStartupEntry(false, "C:\\KavroVPN.exe");
}

TEST(MemoryTrim, NeverFails) {
    // Filling 32 MiB touches its pages before the trim; reading one back shows the contents
    // survive.
    std::vector<char> touched(32 << 20, 1);
    kavro::trimWorkingSet();
    kavro::trimWorkingSet();
    EXPECT_EQ(touched.back(), 1);
}

// A second copy finds the first's mutex, shows its hidden window and exits with "another".
TEST(SingleInstance, SecondProcessActivatesTheFirst) {
    const std::wstring name = L"Local\\KavroVPN.Test." + std::to_wstring(GetCurrentProcessId());
    const std::wstring title = L"KavroVPN test " + std::to_wstring(GetCurrentProcessId());
    ASSERT_EQ(kavro::claimSingleInstance(name.c_str(), title.c_str(), kHostClass),
              kavro::InstanceClaim::first);

    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kHostClass;
    RegisterClassW(&wc);
    // Created without WS_VISIBLE and never shown by this test, so only the child can make it
    // visible.
    HWND window = CreateWindowExW(0, kHostClass, title.c_str(), WS_OVERLAPPEDWINDOW, 10, 10, 300,
                                  200, nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_FALSE(IsWindowVisible(window));

    // The child inherits this environment because CreateProcessW gets a null block. Both variables
    // are cleared right after the launch.
    SetEnvironmentVariableW(L"KAVRO_CLAIM_MUTEX", name.c_str());
    SetEnvironmentVariableW(L"KAVRO_CLAIM_TITLE", title.c_str());
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    // CreateProcessW may write to the command line, so it needs a buffer that can be changed.
    std::wstring command = L"\"" + std::wstring(exe) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(exe, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &si, &pi));
    SetEnvironmentVariableW(L"KAVRO_CLAIM_MUTEX", nullptr);
    SetEnvironmentVariableW(L"KAVRO_CLAIM_TITLE", nullptr);

    // Keep pumping: showing a window of ours from another process goes through our queue.
    const DWORD deadline = GetTickCount() + 20000;
    // A message or 100 ms without one runs the body, so the 20-second deadline is checked even
    // when the queue stays empty. A child still running then reports STILL_ACTIVE, which fails the
    // comparison with 3.
    while (MsgWaitForMultipleObjects(1, &pi.hProcess, FALSE, 100, QS_ALLINPUT) != WAIT_OBJECT_0 &&
           GetTickCount() < deadline) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(code, DWORD(3));
    EXPECT_TRUE(IsWindowVisible(window));
    DestroyWindow(window);
}
