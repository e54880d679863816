#pragma once

// One copy per user session on Windows (the host's first step).

namespace kavro {

enum class InstanceClaim {
    first,       // this process holds the session's mutex: start normally
    another,     // another copy runs; its window (when found) was shown: exit 0
    unprotected, // the mutex could not be created: start without the guard
};

// Creates the named mutex, initially owned, and keeps it for the life of the process. When it
// already exists, finds the running copy's top-level window (of `windowClass` when given) titled
// `windowTitle` and shows, restores and raises it.
InstanceClaim claimSingleInstance(const wchar_t* mutexName = L"Local\\KavroVPN.SingleInstance",
                                  const wchar_t* windowTitle = L"KavroVPN",
                                  const wchar_t* windowClass = nullptr);

} // namespace kavro
