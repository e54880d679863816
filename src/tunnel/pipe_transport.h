#pragma once

// The byte pipe to the tunnel service and the two worker threads that use it. No Qt here:
// the same code is built for Windows and tested there on its own.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

namespace kavro {

// Where the service listens and who it must be.
struct PipeTarget {
    std::string pipePath;       // \\.\pipe\kavrovpn, or a Unix socket path
    std::string expectedServer; // full path of the service executable
    unsigned trustedUid = 0;    // POSIX: the account the service must run as (root)
    // Windows: decides whether a process runs as LocalSystem; empty means the real token check.
    // A seam because no test machine can hand us a LocalSystem process.
    std::function<bool(void* process)> isSystemProcess;
};

struct ServerInfo {
    std::string imagePath;
    bool isSystem = false;
};

// The trust decision, made before a single byte is written. `caseInsensitive` is for Windows
// paths; POSIX paths compare exactly.
bool trustServer(const std::optional<ServerInfo>& info, bool pipeOwnedBySystem,
                 const std::string& expectedPath, bool caseInsensitive);

// The POSIX trust decision: the peer's uid as the kernel reports it for the connected socket
// must be the trusted account's; the socket and its folder must belong to that account, with
// the folder writable by nobody else; and whenever the peer's executable can be read, it must
// be the expected one.
struct UnixPeer {
    std::optional<unsigned> uid;    // from SO_PEERCRED; absent when it could not be read
    std::optional<std::string> exe; // /proc/<pid>/exe; absent when not readable (another uid)
};
bool trustUnixServer(const UnixPeer& peer, bool socketOwned, bool folderSafe, unsigned trustedUid,
                     const std::string& expectedPath);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// One connection, used by one worker thread; interrupt() may be called from any thread.
class PipeConnection {
public:
    virtual ~PipeConnection() = default;
    // Opens and vets the server; nullptr when missing, busy three times, or not trusted.
    static std::unique_ptr<PipeConnection> open(const PipeTarget& target);

    virtual bool write(std::string_view text) = 0;            // text + "\n" in one write call
    virtual std::size_t read(char* buf, std::size_t cap) = 0; // 0 when the pipe failed or ended
    virtual void interrupt() = 0;                             // wakes a blocked read for good
};

// Cuts a byte stream into lines at each line feed; a carriage return before it stays.
class LineSplitter {
public:
    // Calls onLine for each completed line; stops early when onLine returns false and keeps
    // the unread bytes for the next call. Returns false when stopped early.
    bool feed(const char* data, std::size_t size, const std::function<bool(std::string)>& onLine);
    // Delivers lines already held (after an early stop).
    bool drain(const std::function<bool(std::string)>& onLine);
    std::size_t pending() const { return _acc.size() - _pos; }

private:
    std::string _acc;
    std::size_t _pos = 0;
    std::size_t _scanned = 0;
};

// Texts sent by the main side to the command worker.
class RequestChannel {
public:
    void send(std::string text);
    void close();
    std::optional<std::string> receive(); // blocks; nullopt once closed

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    std::deque<std::string> _queue;
    bool _closed = false;
};

// What a worker tells the main side: a line, the request channel (the command worker is
// connected), or the empty message (the worker has ended).
struct WorkerEnded {};
using WorkerMessage = std::variant<WorkerEnded, std::string, std::shared_ptr<RequestChannel>>;
using WorkerSink = std::function<void(WorkerMessage)>;

class PipeWorker {
public:
    enum class Kind { command, event };
    static constexpr std::size_t kReadBuffer = 65536;
    // No answer of the service comes near this; a longer line means the pipe is not sane.
    static constexpr std::size_t kMaxLine = 32 * 1024 * 1024;

    PipeWorker(Kind kind, PipeTarget target, WorkerSink sink);
    ~PipeWorker(); // stops and joins
    PipeWorker(const PipeWorker&) = delete;
    PipeWorker& operator=(const PipeWorker&) = delete;

    // Ends the worker soon: closes the request channel and its connection.
    void stop();
    bool finished() const;

    // The subscription request the event worker writes first.
    static std::string subscribeRequest();

private:
    void runCommand();
    void runEvent();
    std::unique_ptr<PipeConnection> openConnection();

    Kind _kind;
    PipeTarget _target;
    WorkerSink _sink;
    mutable std::mutex _mutex;
    std::shared_ptr<RequestChannel> _requests;
    PipeConnection* _connection = nullptr; // guarded by _mutex; owned by the thread
    bool _stopped = false;
    bool _finished = false;
    std::thread _thread;
};

} // namespace kavro
