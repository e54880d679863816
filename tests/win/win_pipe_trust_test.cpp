// Vetting the server at the other end of the service pipe before anything is written, with real
// named pipes served by this process.

#include "pipe_test_server.h"
#include "tunnel/pipe_transport.h"
#include "worker_inbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace kavro {
namespace {

using test::endsOnce;
using test::Inbox;
using test::PipeInstance;
using test::TestPipeServer;
using test::texts;

// Two things must hold: the path equals the expected one apart from letter case, and either the
// process or the pipe's owner is the system. Without process info there is no path to compare and
// the pipe's owner decides alone.
TEST(TrustServer, DecidesFromServerInfoAndPipeOwner) {
    const std::string service = R"(Z:\opt\Kavro\kavrovpn-service.exe)";
    struct Case {
        const char* what;
        // Empty when nothing could be learned about the server process.
        std::optional<ServerInfo> info;
        bool pipeOwnedBySystem;
        bool trusted;
    };
    const Case cases[] = {
        {"same path, system process", ServerInfo{service, true}, false, true},
        {"same path, system-owned pipe", ServerInfo{service, false}, true, true},
        {"letter case differs", ServerInfo{R"(z:\OPT\kavro\KAVROVPN-SERVICE.EXE)", true}, false,
         true},
        {"neither system process nor system pipe", ServerInfo{service, false}, false, false},
        {"other folder", ServerInfo{R"(Z:\tmp\kavrovpn-service.exe)", true}, true, false},
        {"other drive", ServerInfo{R"(C:\opt\Kavro\kavrovpn-service.exe)", true}, true, false},
        {"longer name", ServerInfo{service + ".old", true}, true, false},
        {"forward slashes", ServerInfo{"Z:/opt/Kavro/kavrovpn-service.exe", true}, true, false},
        {"relative path", ServerInfo{"kavrovpn-service.exe", true}, true, false},
        {"no process info, system pipe", std::nullopt, true, true},
        {"no process info, user pipe", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(trustServer(c.info, c.pipeOwnedBySystem, service, true), c.trusted);
    }
    // Non-ASCII folders (a Cyrillic user name) compare byte for byte.
    const std::string cyrillic =
        "Z:\\Users\\\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\\kavrovpn-service.exe";
    // The expected path is the same string, so this shows only that bytes outside ASCII do not
    // spoil a match.
    EXPECT_TRUE(trustServer(ServerInfo{cyrillic, true}, false, cyrillic, true));
}

// The lambda takes unsigned char because toupper is undefined for negative values, which a plain
// char above 127 can be.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// LocalSystem owns the pipe, while the access list grants everyone full access, so the client in
// this test can still open it.
constexpr const wchar_t* kSystemOwner = L"O:SYD:(A;;GA;;;WD)";

// The event worker writes its subscription as soon as it trusts the server, so the bytes the
// server receives show whether the transport trusted it.
TEST(PipeTrust, WritesOnlyToTrustedServers) {
    // With realCheck the target keeps its built-in check of the server process; the other two
    // replace it with a fixed answer.
    enum class Token { realCheck, system, user };
    // The server runs in this process, so its image path is our own: under Wine a DOS path
    // (Z:\...) for a Unix file.
    const std::string self = test::ownImagePath();
    // The cases rely on a full drive path, and the next step searches it for a backslash.
    ASSERT_TRUE(self.size() > 3 && self[1] == ':' && self[2] == '\\') << self;
    // The same executable name in another folder.
    const std::string elsewhere = R"(Z:\tmp\)" + self.substr(self.rfind('\\') + 1);
    struct Case {
        const char* what;
        const wchar_t* sddl;
        std::string expected;
        Token token;
        bool trusted;
    };
    // The server is always this process, so an untrusted path is made by changing what the client
    // expects, not where the server runs.
    const Case cases[] = {
        {"own path, system process", nullptr, self, Token::system, true},
        {"own path in other letter case", nullptr, upper(self), Token::system, true},
        {"other path, system process", nullptr, elsewhere, Token::system, false},
        {"other path, system-owned pipe", kSystemOwner, elsewhere, Token::system, false},
        {"own path, user process, user pipe", nullptr, self, Token::user, false},
        {"own path, user process, system-owned pipe", kSystemOwner, self, Token::user, true},
        {"own path, real token check, user pipe", nullptr, self, Token::realCheck, false},
        {"own path, real token check, system-owned pipe", kSystemOwner, self, Token::realCheck,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string event = R"({"event":"state","data":{"state":"down"}})";
        std::optional<std::string> request;
        DWORD clientEnd = 0;
        // The handler runs on the server's thread and fills request and clientEnd by reference;
        // they may be read only after join().
        TestPipeServer server(
            [&](PipeInstance& pipe) {
                // Returns nothing when the client leaves without sending a line, which is what an
                // untrusted server should see.
                request = pipe.readLine();
                if (request) {
                    pipe.write(event + "\n");
                    // Ends the connection after one event, so the worker finishes and untilEnded()
                    // can return.
                    pipe.close();
                } else {
                    clientEnd = pipe.lastError();
                }
            },
            c.sddl);
        // Windows can refuse an ordinary account a pipe owned by LocalSystem, so the error code is
        // printed.
        ASSERT_TRUE(server.pipe().created()) << "CreateNamedPipeW: " << server.pipe().createError();

        // Starts at 0, which is not this process's id, so a callback that is never asked fails the
        // check below. Atomic, as the callback may run on another thread.
        std::atomic<DWORD> seamPid{0};
        PipeTarget target;
        target.pipePath = server.name();
        target.expectedServer = c.expected;
        if (c.token != Token::realCheck) {
            target.isSystemProcess = [&, system = c.token == Token::system](void* process) {
                seamPid = GetProcessId(static_cast<HANDLE>(process));
                return system;
            };
        }
        Inbox inbox;
        PipeWorker worker(PipeWorker::Kind::event, target, inbox.sink());
        const auto messages = inbox.untilEnded();
        server.join();

        // Holds for untrusted servers too: the client has to connect before it can find out who
        // serves the pipe.
        ASSERT_TRUE(server.accepted());
        ASSERT_TRUE(endsOnce(messages));
        if (c.token != Token::realCheck) {
            EXPECT_EQ(seamPid, GetCurrentProcessId()) << "the seam is asked about the server";
        }
        if (c.trusted) {
            EXPECT_EQ(request, PipeWorker::subscribeRequest());
            EXPECT_EQ(texts(messages), std::vector<std::string>{event});
        } else {
            // Counts raw bytes, so it also catches part of a request without a line feed, which
            // readLine() would not return.
            EXPECT_EQ(server.pipe().bytesReceived(), 0u);
            EXPECT_FALSE(request);
            // Either error means the client hung up. One that stayed connected in silence would
            // give WAIT_TIMEOUT and fail here.
            EXPECT_TRUE(clientEnd == ERROR_BROKEN_PIPE || clientEnd == ERROR_PIPE_NOT_CONNECTED)
                << "server-side read ended with " << clientEnd;
            EXPECT_TRUE(texts(messages).empty());
        }
    }
}

TEST(PipeTrust, MissingPipeFailsAtOnce) {
    PipeTarget target;
    target.pipePath = test::toUtf8(test::uniquePipeName());
    target.expectedServer = test::ownImagePath();
    // Unlike a busy pipe, a missing one must not be waited for; the limit is under half of the
    // busy case's second.
    const auto start = GetTickCount64();
    EXPECT_EQ(PipeConnection::open(target), nullptr);
    EXPECT_LT(GetTickCount64() - start, 450u) << "no retry pause";
}

// One instance held by another client: every attempt is told the pipe is busy.
TEST(PipeTrust, BusyPipeIsRetriedForAboutOneSecond) {
    const std::wstring name = test::uniquePipeName();
    // The limit of 2 leaves room for the second instance created later under the same name.
    PipeInstance first(name, nullptr, 2);
    ASSERT_TRUE(first.created());
    HANDLE holder = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(first.accept());

    PipeTarget target;
    target.pipePath = test::toUtf8(name);
    target.expectedServer = test::ownImagePath();
    // With our own path expected as well, trust is granted, so only the busy pipe can make open()
    // fail.
    target.isSystemProcess = [](void*) { return true; };
    {
        const auto start = GetTickCount64();
        EXPECT_EQ(PipeConnection::open(target), nullptr);
        const auto elapsed = GetTickCount64() - start;
        // The lower limit leaves a little room for timer steps, the upper one for a slow machine.
        EXPECT_GE(elapsed, 950u);
        EXPECT_LT(elapsed, 2500u);
    }
    {
        // A second instance appearing during the pauses is taken by a later attempt.
        std::optional<PipeInstance> second;
        // Needs its own thread because open() blocks this one while it retries.
        std::thread late([&] {
            test::pause(700);
            second.emplace(name, nullptr, 2);
        });
        const auto start = GetTickCount64();
        auto connection = PipeConnection::open(target);
        const auto elapsed = GetTickCount64() - start;
        // The thread writes to second, so it must end before second is used here, and before an
        // ASSERT can leave the block.
        late.join();
        ASSERT_NE(connection, nullptr);
        // The instance is there after about 700 ms but is taken only by an attempt near the
        // one-second mark.
        EXPECT_GE(elapsed, 950u);
        EXPECT_LT(elapsed, 2500u);
        ASSERT_TRUE(second->accept());
        EXPECT_TRUE(connection->write("ping"));
        // No line feed is passed to write(), yet readLine() needs one to return, so the connection
        // adds it.
        EXPECT_EQ(second->readLine(), "ping");
    }
    // Kept open until now so that the first instance stays busy through both halves.
    CloseHandle(holder);
}

} // namespace
} // namespace kavro
