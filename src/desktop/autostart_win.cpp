// Launch at sign-in on Windows: the Run value and its StartupApproved twin under HKCU.

#include "desktop/autostart.h"

#include <windows.h>

#include "core/utf16_win.h"

#include <system_error>

namespace kavro {

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kApprovedKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
constexpr const wchar_t* kValueName = L"KavroVPN";

[[noreturn]] void fail(LONG code, const char* what) {
    throw std::system_error(static_cast<int>(code), std::system_category(), what);
}

class Key {
public:
    // Not found is reported separately: removing a value from a missing key is no failure.
    explicit Key(const wchar_t* path) {
        _status = RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_ALL_ACCESS, &_key);
    }
    ~Key() {
        if (_status == ERROR_SUCCESS)
            RegCloseKey(_key);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    LONG status() const { return _status; }
    HKEY get() const { return _key; }

private:
    HKEY _key = nullptr;
    LONG _status;
};

void setValue(const wchar_t* path, DWORD type, const void* data, DWORD size) {
    Key key(path);
    if (key.status() != ERROR_SUCCESS)
        fail(key.status(), "cannot open the startup key");
    const LONG rc =
        RegSetValueExW(key.get(), kValueName, 0, type, static_cast<const BYTE*>(data), size);
    if (rc != ERROR_SUCCESS)
        fail(rc, "cannot write the startup value");
}

void deleteValue(const wchar_t* path) {
    Key key(path);
    if (key.status() == ERROR_FILE_NOT_FOUND)
        return;
    if (key.status() != ERROR_SUCCESS)
        fail(key.status(), "cannot open the startup key");
    const LONG rc = RegDeleteValueW(key.get(), kValueName);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
        fail(rc, "cannot remove the startup value");
}

} // namespace

void setStartupEntry(bool enabled, const std::string& exePath) {
    if (!enabled) {
        deleteValue(kRunKey);
        deleteValue(kApprovedKey);
        return;
    }
    const std::wstring command = widen(startupCommand(exePath));
    setValue(kRunKey, REG_SZ, command.c_str(), DWORD((command.size() + 1) * sizeof(wchar_t)));
    // 0x02 then zeros: the entry shows as enabled in the system's list of startup apps.
    const BYTE approved[12] = {0x02};
    setValue(kApprovedKey, REG_BINARY, approved, sizeof approved);
}

} // namespace kavro
