// The Windows build of kavrovpn-service, run as a program on a pipe of its own: what its pipe
// lets in, whose account a request counts against, and the bounds it keeps against clients.
#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr DWORD kWaitMs = 5000;

fs::path besideThisTest(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return fs::path(path).parent_path() / name;
}

// One client end, overlapped, so every read has a time limit.
class Client {
public:
    explicit Client(const std::wstring& pipe) {
        _handle = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
        _event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~Client() {
        if (connected())
            CloseHandle(_handle);
        CloseHandle(_event);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return _handle != INVALID_HANDLE_VALUE; }
    HANDLE handle() const { return _handle; }

    bool send(const std::string& line) {
        OVERLAPPED o{};
        o.hEvent = _event;
        DWORD n = 0;
        if (!WriteFile(_handle, line.data(), DWORD(line.size()), &n, &o) &&
            GetLastError() != ERROR_IO_PENDING)
            return false;
        return GetOverlappedResult(_handle, &o, &n, TRUE) && n == line.size();
    }

    // The next whole line; nothing when the server closed the pipe or `ms` passed.
    std::optional<std::string> line(DWORD ms = kWaitMs) {
        const auto deadline = GetTickCount64() + ms;
        while (true) {
            if (const auto nl = _buffer.find('\n'); nl != std::string::npos) {
                std::string out = _buffer.substr(0, nl);
                _buffer.erase(0, nl + 1);
                return out;
            }
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline || !readSome(DWORD(deadline - now)))
                return std::nullopt;
        }
    }

    // True once the server has closed its end, within `ms`.
    bool closedWithin(DWORD ms) {
        const auto deadline = GetTickCount64() + ms;
        while (GetTickCount64() < deadline) {
            if (!readSome(DWORD(deadline - GetTickCount64())))
                return _broken;
        }
        return false;
    }

private:
    bool readSome(DWORD ms) {
        char chunk[4096];
        OVERLAPPED o{};
        o.hEvent = _event;
        ResetEvent(_event);
        DWORD n = 0;
        if (!ReadFile(_handle, chunk, sizeof chunk, &n, &o)) {
            const DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING) {
                _broken = error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED;
                return false;
            }
            if (WaitForSingleObject(_event, ms) != WAIT_OBJECT_0) {
                CancelIo(_handle);
                GetOverlappedResult(_handle, &o, &n, TRUE);
                return false;
            }
            if (!GetOverlappedResult(_handle, &o, &n, FALSE)) {
                const DWORD failed = GetLastError();
                _broken = failed == ERROR_BROKEN_PIPE || failed == ERROR_PIPE_NOT_CONNECTED;
                return false;
            }
        }
        _buffer.append(chunk, n);
        return true;
    }

    HANDLE _handle = INVALID_HANDLE_VALUE;
    HANDLE _event = nullptr;
    std::string _buffer;
    bool _broken = false;
};

// This process's account: its relative id, which the service keys its store by.
DWORD ownRid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    alignas(TOKEN_USER) unsigned char buffer[256];
    DWORD length = 0;
    GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length);
    CloseHandle(token);
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    return *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1);
}

struct Process {
    PROCESS_INFORMATION info{};
    bool started = false;
    ~Process() { stop(); }
    void stop() {
        if (!started)
            return;
        TerminateProcess(info.hProcess, 0);
        WaitForSingleObject(info.hProcess, kWaitMs);
        CloseHandle(info.hProcess);
        CloseHandle(info.hThread);
        started = false;
    }
};

class ServicePipe : public ::testing::Test {
protected:
    void SetUp() override {
        const std::wstring id = std::to_wstring(GetCurrentProcessId());
        _pipe = L"\\\\.\\pipe\\kavro-test-" + id;
        _state = fs::temp_directory_path() / (L"kavro-service-" + id);
        fs::remove_all(_state);
        ASSERT_TRUE(start(_service));
        // Up once the pipe answers.
        bool up = false;
        for (int i = 0; i < 100 && !up; ++i) {
            up = WaitNamedPipeW(_pipe.c_str(), 100) != 0;
            if (!up)
                Sleep(100);
        }
        ASSERT_TRUE(up) << "the service did not open its pipe";
    }
    void TearDown() override {
        _service.stop();
        std::error_code ignored;
        fs::remove_all(_state, ignored);
    }

    bool start(Process& process) {
        std::wstring command = L"\"" + besideThisTest(L"kavrovpn-service.exe").wstring() +
                               L"\" --driver sim --socket " + _pipe + L" --state-dir \"" +
                               _state.wstring() + L"\" --idle-ms 800 --max-connections-per-uid 3";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        process.started =
            CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                           nullptr, nullptr, &startup, &process.info) != 0;
        return process.started;
    }

    // One request, its reply.
    std::string call(Client& client, const std::string& request) {
        EXPECT_TRUE(client.send(request + "\n"));
        return client.line().value_or("(no reply)");
    }

    std::wstring _pipe;
    fs::path _state;
    Process _service;
};

TEST_F(ServicePipe, LetsInLocalSystemAdministratorsAndInteractiveUsersOnly) {
    Client client(_pipe);
    ASSERT_TRUE(client.connected());
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(client.handle(), SE_KERNEL_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor),
              DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(IsWellKnownSid(owner, WinLocalSystemSid));
    ASSERT_NE(dacl, nullptr);
    bool interactive = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        PSID sid = &ace->SidStart;
        if (IsWellKnownSid(sid, WinInteractiveSid)) {
            interactive = true;
            EXPECT_EQ(ace->Mask & FILE_CREATE_PIPE_INSTANCE, 0u)
                << "could stand in for the service";
            EXPECT_EQ(ace->Mask & (FILE_READ_DATA | FILE_WRITE_DATA),
                      DWORD(FILE_READ_DATA | FILE_WRITE_DATA));
        } else {
            EXPECT_TRUE(IsWellKnownSid(sid, WinLocalSystemSid) ||
                        IsWellKnownSid(sid, WinBuiltinAdministratorsSid))
                << "an entry for another account";
        }
    }
    EXPECT_TRUE(interactive);
    LocalFree(descriptor);
}

TEST_F(ServicePipe, StoresUnderTheCallersAccount) {
    Client client(_pipe);
    ASSERT_TRUE(client.connected());
    const std::string conf =
        "[Interface]\\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\\n"
        "Address = 10.8.0.2/32\\n\\n[Peer]\\nPublicKey = "
        "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\\nEndpoint = 127.0.0.1:51820\\n"
        "AllowedIPs = 0.0.0.0/0\\n";
    const std::string reply = call(
        client, R"({"id":1,"cmd":"import_conf","args":{"name":"Office","text":")" + conf + "\"}}");
    EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
    const fs::path file = _state / "accounts" / (std::to_string(ownRid()) + ".json");
    ASSERT_TRUE(fs::exists(file)) << file.string();
    std::ifstream in(file);
    const std::string stored((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(stored.find("Office"), std::string::npos);
    // The list the same account gets back holds it.
    EXPECT_NE(call(client, R"({"id":2,"cmd":"list"})").find("Office"), std::string::npos);
}

TEST_F(ServicePipe, KeepsItsBoundsAgainstClients) {
    // Three connections of one account are allowed; the fourth is told why it is turned away.
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<Client>(_pipe));
        ASSERT_TRUE(held.back()->connected());
        EXPECT_NE(call(*held.back(), R"({"id":1,"cmd":"get_routing"})").find("\"ok\":true"),
                  std::string::npos);
    }
    Client fourth(_pipe);
    ASSERT_TRUE(fourth.connected());
    const auto refusal = fourth.line();
    ASSERT_TRUE(refusal.has_value());
    EXPECT_NE(refusal->find("too_many_connections"), std::string::npos) << *refusal;
    EXPECT_TRUE(fourth.closedWithin(kWaitMs));

    // A client that says nothing is let go after the idle time; one that leaves makes room.
    held.clear();
    Client silent(_pipe);
    ASSERT_TRUE(silent.connected());
    EXPECT_TRUE(silent.closedWithin(kWaitMs));

    // Malformed input is answered, not fatal.
    Client talker(_pipe);
    ASSERT_TRUE(talker.connected());
    EXPECT_NE(call(talker, "{not json").find("\"ok\":false"), std::string::npos);
    EXPECT_NE(call(talker, R"({"id":3,"cmd":"get_routing"})").find("\"ok\":true"),
              std::string::npos);
}

TEST_F(ServicePipe, ASecondServiceOnTheSamePipeDoesNotStart) {
    Process second;
    ASSERT_TRUE(start(second));
    ASSERT_EQ(WaitForSingleObject(second.info.hProcess, 20000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(second.info.hProcess, &code);
    EXPECT_EQ(code, 1u);
    CloseHandle(second.info.hProcess);
    CloseHandle(second.info.hThread);
    second.started = false;
    // The first still answers.
    Client client(_pipe);
    ASSERT_TRUE(client.connected());
    EXPECT_NE(call(client, R"({"id":1,"cmd":"get_routing"})").find("\"ok\":true"),
              std::string::npos);
}

} // namespace
