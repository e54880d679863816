// The command and event workers over real named pipes: line framing across reads, a server
// that vanishes, and stopping a worker that is blocked in a read.

#include "pipe_test_server.h"
#include "tunnel/pipe_transport.h"
#include "worker_inbox.h"

#include <gtest/gtest.h>

#include <vector>

namespace kavro {
namespace {

using test::endsOnce;
using test::Inbox;
using test::PipeInstance;
using test::TestPipeServer;
using test::texts;
using test::waitUntil;

PipeTarget targetFor(const TestPipeServer& server) {
    PipeTarget target;
    target.pipePath = server.name();
    target.expectedServer = test::ownImagePath();
    // No test process runs as LocalSystem; the path check stays real.
    target.isSystemProcess = [](void*) { return true; };
    return target;
}

bool hasTexts(const std::vector<WorkerMessage>& messages, std::size_t n) {
    return texts(messages).size() >= n;
}

enum class Vanish { disconnect, close };

void vanish(PipeInstance& pipe, Vanish how) {
    // DisconnectNamedPipe fails the client's read with ERROR_PIPE_NOT_CONNECTED (233),
    // closing the last server handle with ERROR_BROKEN_PIPE (109).
    if (how == Vanish::disconnect)
        pipe.disconnect();
    else
        pipe.close();
}

TEST(EventWorker, ForwardsEventLinesWhateverTheReadBoundaries) {
    const std::string bigData(200000, 'x'); // longer than the 64 KiB read buffer
    const std::vector<std::string> expected = {
        R"({"event":"state","data":{"state":"connecting"}})",
        R"({"event":"stats","data":{"rx":1}})",
        R"({"event":"configs","data":[]})",
        R"({"event":"routing","data":"\u043f\u0443\u0442\u044c"})",
        "{\"event\":\"log\",\"data\":\"\xD0\xBF\xD1\x83\xD1\x82\xD1\x8C\"}\r",
        R"({"event":"stats","data":")" + bigData + R"("})",
    };
    for (const Vanish how : {Vanish::disconnect, Vanish::close}) {
        SCOPED_TRACE(how == Vanish::disconnect ? "server disconnects" : "server closes");
        std::optional<std::string> subscription;
        TestPipeServer server([&](PipeInstance& pipe) {
            subscription = pipe.readLine();
            pipe.write(R"({"id":0,"ok":true})"
                       "\n");
            // One line in three writes with pauses: the client reads it in pieces.
            pipe.write(R"({"event":"state",)");
            test::pause(60);
            pipe.write(R"("data":{"state":"connecting"}})");
            test::pause(60);
            pipe.write("\n");
            // Several lines, and lines to drop, in one write.
            pipe.write(expected[1] + "\nnot json\n[1,2]\n{\"data\":1}\n" + expected[2] + "\n" +
                       "{\"event\":\"\xff\"}\n" + expected[3] + "\n" + expected[4] + "\n");
            pipe.write(expected[5] + "\n");
            // A line cut off by the server going away is never delivered.
            pipe.write(R"({"event":"state","data":{"state":"up"}})");
            test::pause(60);
            vanish(pipe, how);
        });
        Inbox inbox;
        PipeWorker worker(PipeWorker::Kind::event, targetFor(server), inbox.sink());
        const auto messages = inbox.untilEnded();
        server.join();

        EXPECT_EQ(subscription, PipeWorker::subscribeRequest());
        ASSERT_TRUE(endsOnce(messages));
        EXPECT_EQ(texts(messages), expected);
        EXPECT_TRUE(waitUntil([&] { return worker.finished(); }));
    }
}

// Replies are whatever line comes next, however the server cuts or bundles them.
TEST(CommandWorker, ReplyIsTheNextLineWhateverTheReadBoundaries) {
    const std::vector<std::string> requests = {
        R"({"id":1,"cmd":"status"})",
        R"({"id":2,"cmd":"list"})",
        R"({"id":3,"cmd":"stats"})",
        "{\"id\":4,\"cmd\":\"rename\",\"args\":{\"name\":\"\xD0\x94\xD0\xBE\xD0\xBC\"}}",
    };
    const std::vector<std::string> replies = {
        R"({"id":1,"ok":true,"data":{"state":"down"}})",
        R"({"id":2,"ok":true,"data":[]})",
        R"({"id":3,"ok":false,"error":{"code":"busy"}})",
        "{\"id\":4,\"ok\":true,\"data\":\"\xD0\x94\xD0\xBE\xD0\xBC\"}\r",
    };
    std::vector<std::string> received;
    DWORD clientEnd = 0;
    TestPipeServer server([&](PipeInstance& pipe) {
        auto take = [&] {
            auto line = pipe.readLine();
            received.push_back(line.value_or("<none>"));
            return line.has_value();
        };
        if (!take())
            return;
        pipe.write(replies[0].substr(0, 10));
        test::pause(60);
        pipe.write(replies[0].substr(10));
        test::pause(60);
        pipe.write("\n");
        if (!take())
            return;
        // The third reply arrives before the third request is sent.
        pipe.write(replies[1] + "\n" + replies[2] + "\n");
        if (!take() || !take())
            return;
        pipe.write(replies[3] + "\n");
        clientEnd = pipe.waitForClientEnd();
    });
    Inbox inbox;
    PipeWorker worker(PipeWorker::Kind::command, targetFor(server), inbox.sink());
    const auto channel = inbox.channel();
    ASSERT_NE(channel, nullptr);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        channel->send(requests[i]);
        const auto messages = inbox.waitFor([&](const auto& m) { return hasTexts(m, i + 1); });
        ASSERT_EQ(texts(messages).size(), i + 1);
        EXPECT_EQ(texts(messages)[i], replies[i]);
    }
    worker.stop();
    server.join();
    EXPECT_EQ(received, requests);
    EXPECT_EQ(clientEnd, DWORD(ERROR_BROKEN_PIPE));
    EXPECT_TRUE(endsOnce(inbox.untilEnded()));
}

TEST(CommandWorker, EndsWhenTheReplyNeverCompletes) {
    enum class Fault { disconnect, close, notUtf8 };
    struct Case {
        const char* what;
        Fault fault;
    };
    const Case cases[] = {
        {"server disconnects mid-reply", Fault::disconnect},
        {"server closes mid-reply", Fault::close},
        {"reply is not UTF-8", Fault::notUtf8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DWORD clientEnd = 0;
        TestPipeServer server([&](PipeInstance& pipe) {
            if (!pipe.readLine())
                return;
            if (c.fault == Fault::notUtf8) {
                pipe.write("{\"id\":1,\"ok\":true,\"data\":\"\xC3\x28\"}\n");
                // The worker gives the connection up: its handle closes.
                clientEnd = pipe.waitForClientEnd();
                return;
            }
            pipe.write(R"({"id":1,"ok":tr)");
            test::pause(60);
            vanish(pipe, c.fault == Fault::disconnect ? Vanish::disconnect : Vanish::close);
        });
        Inbox inbox;
        PipeWorker worker(PipeWorker::Kind::command, targetFor(server), inbox.sink());
        const auto channel = inbox.channel();
        ASSERT_NE(channel, nullptr);
        channel->send(R"({"id":1,"cmd":"status"})");
        const auto messages = inbox.untilEnded();
        server.join();

        ASSERT_TRUE(endsOnce(messages));
        EXPECT_EQ(messages.size(), 2u) << "the channel, then the end; no reply";
        EXPECT_TRUE(waitUntil([&] { return worker.finished(); }));
        if (c.fault == Fault::notUtf8) {
            EXPECT_EQ(clientEnd, DWORD(ERROR_BROKEN_PIPE));
        }
    }
}

TEST(CommandWorker, SendsNothingToAnUntrustedServer) {
    DWORD clientEnd = 0;
    TestPipeServer server([&](PipeInstance& pipe) { clientEnd = pipe.waitForClientEnd(); });
    PipeTarget target = targetFor(server);
    target.expectedServer = R"(C:\Program Files\KavroVPN\kavrovpn-service.exe)";
    Inbox inbox;
    PipeWorker worker(PipeWorker::Kind::command, target, inbox.sink());
    const auto messages = inbox.untilEnded();
    server.join();

    EXPECT_EQ(messages.size(), 1u) << "no request channel, only the end";
    EXPECT_TRUE(endsOnce(messages));
    EXPECT_EQ(server.pipe().bytesReceived(), 0u);
    EXPECT_TRUE(clientEnd == ERROR_BROKEN_PIPE || clientEnd == ERROR_PIPE_NOT_CONNECTED)
        << clientEnd;
}

// stop() must close the handle even while the worker sits in a blocking ReadFile, so the
// service does not keep a stale client.
TEST(PipeWorkerStop, ClosesTheConnection) {
    enum class State { commandIdle, commandAwaitingReply, eventListening };
    struct Case {
        const char* what;
        PipeWorker::Kind kind;
        State state;
    };
    const Case cases[] = {
        {"command worker between requests", PipeWorker::Kind::command, State::commandIdle},
        {"command worker awaiting a reply", PipeWorker::Kind::command, State::commandAwaitingReply},
        {"event worker awaiting events", PipeWorker::Kind::event, State::eventListening},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> ready{false};
        DWORD clientEnd = 0;
        TestPipeServer server([&](PipeInstance& pipe) {
            if (c.state != State::commandIdle && !pipe.readLine())
                return;
            ready = true;
            clientEnd = pipe.waitForClientEnd();
        });
        Inbox inbox;
        PipeWorker worker(c.kind, targetFor(server), inbox.sink());
        if (c.kind == PipeWorker::Kind::command) {
            const auto channel = inbox.channel();
            ASSERT_NE(channel, nullptr);
            if (c.state == State::commandAwaitingReply)
                channel->send(R"({"id":1,"cmd":"status"})");
        }
        ASSERT_TRUE(waitUntil([&] { return ready.load(); }));
        test::pause(100); // let the worker block in its read

        const auto start = GetTickCount64();
        worker.stop();
        server.join();
        EXPECT_EQ(clientEnd, DWORD(ERROR_BROKEN_PIPE));
        EXPECT_LT(GetTickCount64() - start, 2000u);
        EXPECT_TRUE(endsOnce(inbox.untilEnded()));
        EXPECT_TRUE(waitUntil([&] { return worker.finished(); }));
    }
}

} // namespace
} // namespace kavro
