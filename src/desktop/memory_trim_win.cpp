#include "desktop/memory_trim.h"

#include <windows.h>

namespace kavro {

void trimWorkingSet() noexcept {
    // Looked up by name: a missing export only means there is nothing to trim with.
    HMODULE kernel = LoadLibraryW(L"kernel32.dll");
    if (!kernel)
        return;
    using GetCurrentProcessFn = HANDLE(WINAPI*)();
    using EmptyWorkingSetFn = BOOL(WINAPI*)(HANDLE);
    const auto current = reinterpret_cast<GetCurrentProcessFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "GetCurrentProcess")));
    const auto empty = reinterpret_cast<EmptyWorkingSetFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "K32EmptyWorkingSet")));
    if (current && empty)
        empty(current());
    FreeLibrary(kernel);
}

void releaseFreedHeap() noexcept {
    // The process heap gives whole free blocks back on its own; compacting merges the rest.
    HeapCompact(GetProcessHeap(), 0);
}

} // namespace kavro
