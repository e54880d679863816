// Windows side of the service pipe: \\.\pipe\kavrovpn, served by the tunnel service running as
// LocalSystem. The server is vetted before a single byte is written.

#include "tunnel/pipe_transport.h"

#include <windows.h>

#include "core/utf16_win.h"

#include <aclapi.h>

#include <atomic>

namespace kavro {

namespace {

// Resolved by name on first use, as older systems may lack them.
template <typename F>
F resolve(const wchar_t* module, const char* name) {
    HMODULE h = GetModuleHandleW(module);
    if (!h)
        h = LoadLibraryW(module);
    return h ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(h, name))) : nullptr;
}

using GetServerPidFn = BOOL(WINAPI*)(HANDLE, PULONG);
using IsWellKnownSidFn = BOOL(WINAPI*)(PSID, WELL_KNOWN_SID_TYPE);
using GetSecurityInfoFn = DWORD(WINAPI*)(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID*, PSID*,
                                         PACL*, PACL*, PSECURITY_DESCRIPTOR*);

bool isLocalSystemSid(PSID sid) {
    static const auto isWellKnown = resolve<IsWellKnownSidFn>(L"advapi32.dll", "IsWellKnownSid");
    return sid && isWellKnown && isWellKnown(sid, WinLocalSystemSid) != 0;
}

bool _isSystem(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return false;
    alignas(TOKEN_USER) unsigned char buffer[256];
    DWORD length = 0;
    const bool ok = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length) != 0 &&
                    isLocalSystemSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    CloseHandle(token);
    return ok;
}

std::optional<ServerInfo> _serverInfo(HANDLE pipe, const PipeTarget& target) {
    static const auto getPid =
        resolve<GetServerPidFn>(L"kernel32.dll", "GetNamedPipeServerProcessId");
    ULONG pid = 0;
    if (!getPid || !getPid(pipe, &pid))
        return std::nullopt;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return std::nullopt;
    wchar_t path[1024];
    DWORD size = 1024;
    std::optional<ServerInfo> info;
    if (QueryFullProcessImageNameW(process, 0, path, &size)) {
        const bool system =
            target.isSystemProcess ? target.isSystemProcess(process) : _isSystem(process);
        info = ServerInfo{narrow(path, int(size)), system};
    }
    CloseHandle(process);
    return info;
}

bool _pipeOwnedBySystem(HANDLE pipe) {
    static const auto getSecurityInfo =
        resolve<GetSecurityInfoFn>(L"advapi32.dll", "GetSecurityInfo");
    if (!getSecurityInfo)
        return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (getSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    const bool system = owner && isLocalSystemSid(owner);
    LocalFree(descriptor);
    return system;
}

class NamedPipeConnection : public PipeConnection {
public:
    explicit NamedPipeConnection(HANDLE h) : _h(h) {}
    ~NamedPipeConnection() override { CloseHandle(_h); }

    bool write(std::string_view text) override {
        std::string line;
        line.reserve(text.size() + 1);
        line.append(text).push_back('\n');
        DWORD written = 0;
        return WriteFile(_h, line.data(), DWORD(line.size()), &written, nullptr) != 0;
    }

    std::size_t read(char* buf, std::size_t cap) override {
        // _reading is raised before _interrupted is looked at, so interrupt() either is seen
        // here or sees a read it has to cancel.
        _reading = true;
        std::size_t result = 0;
        while (!_interrupted) {
            DWORD got = 0;
            const BOOL ok = ReadFile(_h, buf, DWORD(cap), &got, nullptr);
            const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
            if (got > 0 && (ok || error == ERROR_MORE_DATA)) {
                result = _interrupted ? 0 : got;
                break;
            }
            // A message longer than the buffer continues in the next read.
            if (error != ERROR_MORE_DATA)
                break;
        }
        _reading = false;
        return result;
    }

    void interrupt() override {
        _interrupted = true;
        // The reader may be just about to enter ReadFile; cancel until its read is gone.
        // Bounded, so a caller on the UI thread never hangs here.
        for (int i = 0; i < 500 && _reading; ++i) {
            if (CancelIoEx(_h, nullptr))
                break;
            Sleep(2);
        }
    }

private:
    HANDLE _h;
    std::atomic<bool> _interrupted{false};
    std::atomic<bool> _reading{false};
};

} // namespace

std::unique_ptr<PipeConnection> PipeConnection::open(const PipeTarget& target) {
    const std::wstring name = widen(target.pipePath);
    for (int attempt = 0; attempt < 3; ++attempt) {
        HANDLE h =
            CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() != ERROR_PIPE_BUSY)
                return nullptr;
            if (attempt < 2)
                Sleep(500);
            continue;
        }
        const auto info = _serverInfo(h, target);
        const bool owned = _pipeOwnedBySystem(h);
        if (!trustServer(info, owned, target.expectedServer, true)) {
            CloseHandle(h);
            return nullptr;
        }
        return std::make_unique<NamedPipeConnection>(h);
    }
    return nullptr;
}

} // namespace kavro
