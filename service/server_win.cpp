// The named pipe's end of the server: one pipe instance per client, each opened for overlapped
// I/O, created with a DACL of our own and closed to remote clients; the caller is whoever the
// pipe lets us impersonate.
#include "server.h"
#include "win_util.h"

#include <windows.h>

#include <QTimer>
#include <QWinEventNotifier>

#include <ntsecapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace kavro {

namespace {

// LocalSystem and the administrators in fully; interactive users may read and write but not
// create instances of their own (FILE_CREATE_PIPE_INSTANCE left out of 0x12019b), so nobody
// can stand in for the service. The owner is LocalSystem, as for the service the product runs.
constexpr const wchar_t* kPipeDacl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)";
constexpr const wchar_t* kSystemOwner = L"O:SY";
constexpr DWORD kPipeBuffer = 64 * 1024;
constexpr DWORD kRefuseWaitMs = 100;
constexpr int kRetryMs = 100;

// The machine's own account domain: local accounts are its SID plus their relative id.
struct AccountDomain {
    std::vector<unsigned char> sid;
    bool holds(PSID user) const {
        if (sid.empty() || !IsValidSid(user))
            return false;
        auto* domain = const_cast<unsigned char*>(sid.data());
        const UCHAR n = *GetSidSubAuthorityCount(domain);
        if (*GetSidSubAuthorityCount(user) != n + 1 ||
            std::memcmp(GetSidIdentifierAuthority(user), GetSidIdentifierAuthority(domain),
                        sizeof(SID_IDENTIFIER_AUTHORITY)) != 0)
            return false;
        for (UCHAR i = 0; i < n; ++i) {
            if (*GetSidSubAuthority(user, i) != *GetSidSubAuthority(domain, i))
                return false;
        }
        return true;
    }
};

AccountDomain accountDomain() {
    AccountDomain domain;
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE policy = nullptr;
    if (LsaOpenPolicy(nullptr, &attributes, POLICY_VIEW_LOCAL_INFORMATION, &policy) != 0)
        return domain;
    PPOLICY_ACCOUNT_DOMAIN_INFO info = nullptr;
    if (LsaQueryInformationPolicy(policy, PolicyAccountDomainInformation,
                                  reinterpret_cast<PVOID*>(&info)) == 0 &&
        info && info->DomainSid) {
        const auto* bytes = static_cast<const unsigned char*>(info->DomainSid);
        domain.sid.assign(bytes, bytes + GetLengthSid(info->DomainSid));
    }
    if (info)
        LsaFreeMemory(info);
    LsaClose(policy);
    return domain;
}

// The client's account, read from its own token while we impersonate it: LocalSystem is
// account 0, as root is; a local account is its relative id. Accounts of other domains have
// no place in this machine's store and are turned away.
std::optional<Caller> peerOf(HANDLE pipe, const AccountDomain& domain) {
    if (!ImpersonateNamedPipeClient(pipe))
        return std::nullopt;
    HANDLE token = nullptr;
    const bool opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) != 0;
    RevertToSelf();
    if (!opened)
        return std::nullopt;
    alignas(TOKEN_USER) unsigned char buffer[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    DWORD length = 0;
    std::optional<Caller> caller;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length)) {
        PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
        ULONG pid = 0;
        GetNamedPipeClientProcessId(pipe, &pid);
        if (IsWellKnownSid(user, WinLocalSystemSid)) {
            caller = Caller{};
        } else if (domain.holds(user)) {
            caller = Caller{};
            caller->uid = *GetSidSubAuthority(user, *GetSidSubAuthorityCount(user) - 1);
        }
        if (caller) {
            caller->pid = pid;
            caller->login = caller->uid; // no accounts nested inside others here
        }
    }
    CloseHandle(token);
    return caller;
}

} // namespace

struct Server::Listener {
    Server* server;
    std::wstring name;
    PSECURITY_DESCRIPTOR security = nullptr;
    AccountDomain domain = accountDomain();
    HANDLE pending = INVALID_HANDLE_VALUE; // the instance waiting for the next client
    DWORD failedWith = 0;                  // why the last instance could not be offered
    bool connectedAtOnce = false;          // the client came before the wait began
    OVERLAPPED overlapped{};
    QWinEventNotifier notifier;

    Listener(Server* owner, std::wstring pipeName, PSECURITY_DESCRIPTOR descriptor)
        : server(owner), name(std::move(pipeName)), security(descriptor) {
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        notifier.setHandle(overlapped.hEvent);
        notifier.setEnabled(true);
        QObject::connect(&notifier, &QWinEventNotifier::activated, &notifier,
                         [this] { connected(); });
    }
    ~Listener() {
        if (pending != INVALID_HANDLE_VALUE) {
            CancelIo(pending);
            CloseHandle(pending);
        }
        CloseHandle(overlapped.hEvent);
        LocalFree(security);
    }

    HANDLE create(bool first) {
        SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
        return CreateNamedPipeW(
            name.c_str(),
            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
            PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, &attributes);
    }

    // Offers a fresh instance to the next client; false when none can be made.
    bool wait(bool first, QString* error) {
        pending = create(first);
        if (pending == INVALID_HANDLE_VALUE) {
            failedWith = GetLastError();
            if (error)
                *error = lastErrorText(failedWith);
            return false;
        }
        ResetEvent(overlapped.hEvent);
        overlapped.Internal = overlapped.InternalHigh = 0;
        connectedAtOnce = false;
        failedWith = ConnectNamedPipe(pending, &overlapped) ? ERROR_PIPE_CONNECTED : GetLastError();
        switch (failedWith) {
        case ERROR_IO_PENDING:
            return true;
        case ERROR_PIPE_CONNECTED: // a client came between create and connect
            connectedAtOnce = true;
            SetEvent(overlapped.hEvent);
            return true;
        default:
            if (error)
                *error = lastErrorText(failedWith);
            CloseHandle(pending);
            pending = INVALID_HANDLE_VALUE;
            return false;
        }
    }

    // The next instance for the next client; when none can be made (out of memory or handles),
    // tried again a moment later, as accept is on Linux.
    void offer() {
        QString error;
        if (wait(false, &error))
            return;
        std::fprintf(stderr, "kavrovpn-service: no new pipe instance (%s); retrying shortly\n",
                     qPrintable(error));
        std::fflush(stderr);
        ResetEvent(overlapped.hEvent);
        QTimer::singleShot(kRetryMs, &notifier, [this] { connected(); });
    }

    void connected() {
        HANDLE client = pending;
        pending = INVALID_HANDLE_VALUE;
        if (client == INVALID_HANDLE_VALUE) { // offering a new instance failed before: again
            offer();
            return;
        }
        DWORD unused = 0;
        const bool ok =
            connectedAtOnce || GetOverlappedResult(client, &overlapped, &unused, FALSE) != 0;
        offer();
        const auto caller = ok ? peerOf(client, domain) : std::nullopt;
        if (caller)
            server->admit(reinterpret_cast<qintptr>(client), *caller);
        else
            release(reinterpret_cast<qintptr>(client));
    }
};

Server::Server(const Limits& limits, QObject* parent) : QObject(parent), _limits(limits) {}

Server::~Server() = default;

bool Server::listen(const QString& path, QString* error) {
    // Windows refuses a first instance while another server holds the name; checked here too,
    // since not every implementation of the pipe file system does.
    if (serviceAnswers(path)) {
        *error = QStringLiteral("another service already listens on ") + path;
        return false;
    }
    const auto makeListener = [&](const std::wstring& sddl) {
        PSECURITY_DESCRIPTOR security = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                  &security, nullptr))
            return false;
        _listener = std::make_unique<Listener>(this, path.toStdWString(), security);
        return true;
    };
    if (!makeListener(std::wstring(kSystemOwner) + kPipeDacl)) {
        *error = QStringLiteral("cannot describe the pipe's security: ") + lastErrorText();
        return false;
    }
    QString why;
    bool ok = _listener->wait(true, &why);
    // Only LocalSystem itself (or a holder of the restore privilege) may name LocalSystem the
    // owner; anyone else starts the service as its own account.
    if (!ok && _listener->failedWith == ERROR_INVALID_OWNER && makeListener(kPipeDacl))
        ok = _listener->wait(true, &why);
    if (!ok) {
        _listener.reset();
        *error = QStringLiteral("cannot listen on ") + path + QStringLiteral(": ") + why;
        return false;
    }
    return true;
}

void Server::refuse(qintptr handle, const std::string& line) {
    auto pipe = reinterpret_cast<HANDLE>(handle);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD written = 0;
    if (!WriteFile(pipe, line.data(), DWORD(line.size()), &written, &overlapped) &&
        GetLastError() == ERROR_IO_PENDING &&
        WaitForSingleObject(overlapped.hEvent, kRefuseWaitMs) != WAIT_OBJECT_0) {
        CancelIo(pipe);
        GetOverlappedResult(pipe, &overlapped, &written, TRUE);
    }
    CloseHandle(overlapped.hEvent);
    release(handle);
}

void Server::release(qintptr handle) {
    auto pipe = reinterpret_cast<HANDLE>(handle);
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
}

} // namespace kavro
