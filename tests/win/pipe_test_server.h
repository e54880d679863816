#pragma once

// A real named-pipe server for the transport tests. The server end uses overlapped I/O so every
// wait has a time limit: a broken client makes a test fail, never hang.

#include <windows.h>

#include <sddl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kavro::test {

inline std::string toUtf8(std::wstring_view w) {
    if (w.empty())
        return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The full path of this test executable: the server's image path, as the server runs in-process.
inline std::string ownImagePath() {
    wchar_t path[1024];
    const DWORD n = GetModuleFileNameW(nullptr, path, 1024);
    return toUtf8({path, n});
}

inline void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// One server end of a pipe. Created in the constructor, so a client can open it at once.
class PipeInstance {
public:
    static constexpr DWORD kWait = 5000;

    // sddl: the pipe's security descriptor ("O:SY..." makes LocalSystem its owner); null for
    // the default one, owned by the current user.
    PipeInstance(const std::wstring& name, const wchar_t* sddl = nullptr, DWORD maxInstances = 1) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
        if (sddl && !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                        sddl, SDDL_REVISION_1, &sa.lpSecurityDescriptor, nullptr)) {
            _createError = GetLastError();
            return;
        }
        _h = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, maxInstances, 65536,
                              65536, 0, sddl ? &sa : nullptr);
        if (_h == INVALID_HANDLE_VALUE)
            _createError = GetLastError();
        LocalFree(sa.lpSecurityDescriptor);
        _event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~PipeInstance() {
        close();
        CloseHandle(_event);
    }
    PipeInstance(const PipeInstance&) = delete;
    PipeInstance& operator=(const PipeInstance&) = delete;

    bool created() const { return _h != INVALID_HANDLE_VALUE; }
    DWORD createError() const { return _createError; }

    // Waits for a client. True also when the client came and already left (ERROR_NO_DATA).
    bool accept(DWORD timeoutMs = kWait) {
        OVERLAPPED ov = overlapped();
        if (ConnectNamedPipe(_h, &ov))
            return true;
        const DWORD error = GetLastError();
        if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA)
            return true;
        if (error != ERROR_IO_PENDING)
            return false;
        DWORD unused = 0;
        return finish(ov, timeoutMs, unused) == ERROR_SUCCESS;
    }

    // One WriteFile call with these bytes.
    bool write(std::string_view bytes) {
        OVERLAPPED ov = overlapped();
        DWORD done = 0;
        if (!WriteFile(_h, bytes.data(), DWORD(bytes.size()), nullptr, &ov) &&
            GetLastError() != ERROR_IO_PENDING)
            return false;
        return finish(ov, kWait, done) == ERROR_SUCCESS && done == bytes.size();
    }

    // The next line the client sent, without its line feed; nullopt when the client left or
    // nothing came in time (lastError() tells which).
    std::optional<std::string> readLine(DWORD timeoutMs = kWait) {
        while (true) {
            const auto nl = _pending.find('\n');
            if (nl != std::string::npos) {
                std::string line = _pending.substr(0, nl);
                _pending.erase(0, nl + 1);
                return line;
            }
            if (!readSome(timeoutMs))
                return std::nullopt;
        }
    }

    // Reads until the client goes away; returns the error that ended it (WAIT_TIMEOUT when
    // the client was still there at the deadline).
    DWORD waitForClientEnd(DWORD timeoutMs = kWait) {
        const auto deadline = GetTickCount64() + timeoutMs;
        while (GetTickCount64() < deadline) {
            if (!readSome(DWORD(deadline - GetTickCount64())))
                return _lastError;
        }
        return WAIT_TIMEOUT;
    }

    // Every byte the client has written so far.
    std::size_t bytesReceived() const { return _received; }
    DWORD lastError() const { return _lastError; }

    void disconnect() { DisconnectNamedPipe(_h); }
    void close() {
        if (_h != INVALID_HANDLE_VALUE)
            CloseHandle(_h);
        _h = INVALID_HANDLE_VALUE;
    }

private:
    OVERLAPPED overlapped() {
        OVERLAPPED ov{};
        ResetEvent(_event);
        ov.hEvent = _event;
        return ov;
    }

    // Waits for a started overlapped call; cancels it at the deadline.
    DWORD finish(OVERLAPPED& ov, DWORD timeoutMs, DWORD& done) {
        if (WaitForSingleObject(_event, timeoutMs) != WAIT_OBJECT_0) {
            CancelIoEx(_h, &ov);
            GetOverlappedResult(_h, &ov, &done, TRUE);
            return WAIT_TIMEOUT;
        }
        return GetOverlappedResult(_h, &ov, &done, FALSE) ? ERROR_SUCCESS : GetLastError();
    }

    bool readSome(DWORD timeoutMs) {
        char buf[4096];
        OVERLAPPED ov = overlapped();
        DWORD got = 0;
        if (!ReadFile(_h, buf, sizeof buf, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) {
            _lastError = GetLastError();
            return false;
        }
        _lastError = finish(ov, timeoutMs, got);
        if (_lastError != ERROR_SUCCESS)
            return false;
        _received += got;
        _pending.append(buf, got);
        return true;
    }

    HANDLE _h = INVALID_HANDLE_VALUE;
    HANDLE _event = nullptr;
    DWORD _createError = ERROR_SUCCESS;
    DWORD _lastError = ERROR_SUCCESS;
    std::atomic<std::size_t> _received{0};
    std::string _pending;
};

// A pipe name no other test (or test process) uses.
inline std::wstring uniquePipeName() {
    static std::atomic<int> counter{0};
    return L"\\\\.\\pipe\\kavro-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(++counter);
}

// A pipe server on its own thread: waits for one client and hands it to the handler.
class TestPipeServer {
public:
    using Handler = std::function<void(PipeInstance&)>;

    explicit TestPipeServer(Handler handler, const wchar_t* sddl = nullptr)
        : _name(uniquePipeName()), _pipe(_name, sddl) {
        if (!_pipe.created())
            return;
        _thread = std::thread([this, handler = std::move(handler)] {
            _accepted = _pipe.accept();
            if (_accepted)
                handler(_pipe);
        });
    }
    ~TestPipeServer() { join(); }

    std::string name() const { return toUtf8(_name); }
    PipeInstance& pipe() { return _pipe; }
    bool accepted() const { return _accepted; }
    // Waits for the handler to return; the results it recorded are safe to read afterwards.
    void join() {
        if (_thread.joinable())
            _thread.join();
    }

private:
    std::wstring _name;
    PipeInstance _pipe;
    std::atomic<bool> _accepted{false};
    std::thread _thread;
};

} // namespace kavro::test
