#include "desktop/single_instance_win.h"

#include <windows.h>

namespace kavro {

InstanceClaim claimSingleInstance(const wchar_t* mutexName, const wchar_t* windowTitle,
                                  const wchar_t* windowClass) {
    // Never closed: the handle is the guard for as long as this process runs.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, mutexName);
    if (!mutex)
        return InstanceClaim::unprotected;
    if (GetLastError() != ERROR_ALREADY_EXISTS)
        return InstanceClaim::first;
    if (HWND window = FindWindowW(windowClass, windowTitle)) {
        ShowWindow(window, SW_SHOWNORMAL);
        ShowWindow(window, SW_RESTORE);
        SetForegroundWindow(window);
    }
    CloseHandle(mutex);
    return InstanceClaim::another;
}

} // namespace kavro
