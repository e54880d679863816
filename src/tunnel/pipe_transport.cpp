#include "tunnel/pipe_transport.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <vector>

namespace kavro {

bool trustServer(const std::optional<ServerInfo>& info, bool pipeOwnedBySystem,
                 const std::string& expectedPath, bool caseInsensitive) {
    const auto samePath = [&](const std::string& a, const std::string& b) {
        if (!caseInsensitive)
            return a == b;
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
                   return std::tolower(x) == std::tolower(y);
               });
    };
    // Without process information only a system-owned pipe vouches for the path.
    const bool pathOk = info ? samePath(info->imagePath, expectedPath) : pipeOwnedBySystem;
    const bool accountOk = pipeOwnedBySystem || (info && info->isSystem);
    return pathOk && accountOk;
}

bool trustUnixServer(const UnixPeer& peer, bool socketOwned, bool folderSafe, unsigned trustedUid,
                     const std::string& expectedPath) {
    if (!peer.uid || *peer.uid != trustedUid || !socketOwned || !folderSafe)
        return false;
    return !peer.exe || *peer.exe == expectedPath;
}

bool isValidUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        unsigned min;
        unsigned cp;
        if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        if (end - p <= extra)
            return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += extra + 1;
    }
    return true;
}

bool LineSplitter::feed(const char* data, std::size_t size,
                        const std::function<bool(std::string)>& onLine) {
    _acc.append(data, size);
    return drain(onLine);
}

bool LineSplitter::drain(const std::function<bool(std::string)>& onLine) {
    // Bytes before _scanned hold no line feed: long lines arriving in many reads stay linear.
    bool goOn = true;
    while (goOn) {
        const std::size_t nl = _acc.find('\n', std::max(_scanned, _pos));
        if (nl == std::string::npos) {
            _scanned = _acc.size();
            break;
        }
        std::string line = _acc.substr(_pos, nl - _pos);
        _pos = nl + 1;
        goOn = onLine(std::move(line));
    }
    _scanned -= std::min(_scanned, _pos);
    _acc.erase(0, _pos);
    _pos = 0;
    return goOn;
}

void RequestChannel::send(std::string text) {
    {
        std::lock_guard lock(_mutex);
        if (_closed)
            return;
        _queue.push_back(std::move(text));
    }
    _cv.notify_one();
}

void RequestChannel::close() {
    {
        std::lock_guard lock(_mutex);
        _closed = true;
    }
    _cv.notify_all();
}

std::optional<std::string> RequestChannel::receive() {
    std::unique_lock lock(_mutex);
    _cv.wait(lock, [&] { return _closed || !_queue.empty(); });
    if (_closed)
        return std::nullopt;
    std::string text = std::move(_queue.front());
    _queue.pop_front();
    return text;
}

std::string PipeWorker::subscribeRequest() {
    return R"({"id":0,"cmd":"subscribe","args":{"topics":["state","stats","configs","routing"]}})";
}

PipeWorker::PipeWorker(Kind kind, PipeTarget target, WorkerSink sink)
    : _kind(kind), _target(std::move(target)), _sink(std::move(sink)) {
    _thread = std::thread([this] {
        if (_kind == Kind::command)
            runCommand();
        else
            runEvent();
        std::lock_guard lock(_mutex);
        _finished = true;
    });
}

PipeWorker::~PipeWorker() {
    stop();
    if (_thread.joinable())
        _thread.join();
}

void PipeWorker::stop() {
    std::lock_guard lock(_mutex);
    _stopped = true;
    if (_requests)
        _requests->close();
    if (_connection)
        _connection->interrupt();
}

bool PipeWorker::finished() const {
    std::lock_guard lock(_mutex);
    return _finished;
}

std::unique_ptr<PipeConnection> PipeWorker::openConnection() {
    auto connection = PipeConnection::open(_target);
    std::lock_guard lock(_mutex);
    if (!connection || _stopped)
        return nullptr; // stopped while opening: the connection closes right here
    _connection = connection.get();
    return connection;
}

void PipeWorker::runCommand() {
    auto connection = openConnection();
    if (!connection) {
        _sink(WorkerEnded{});
        return;
    }
    auto requests = std::make_shared<RequestChannel>();
    {
        std::lock_guard lock(_mutex);
        _requests = requests;
        if (_stopped)
            requests->close();
    }
    _sink(requests);

    // The splitter lives across requests so bytes after a reply are never lost.
    LineSplitter splitter;
    std::vector<char> buffer(kReadBuffer);
    while (auto request = requests->receive()) {
        if (!connection->write(*request))
            break;
        std::optional<std::string> reply;
        bool broken = false;
        while (!reply && !broken) {
            const auto take = [&](std::string line) {
                reply = std::move(line);
                return false;
            };
            if (splitter.pending() > 0 && !splitter.drain(take))
                break;
            const std::size_t n = connection->read(buffer.data(), buffer.size());
            if (n == 0)
                broken = true;
            else
                splitter.feed(buffer.data(), n, take);
            if (splitter.pending() > kMaxLine)
                broken = true;
        }
        // A reply that is not UTF-8 cannot be matched to its request: treat it as a lost
        // connection rather than leave the caller waiting.
        if (!reply || !isValidUtf8(*reply))
            break;
        _sink(std::move(*reply));
    }
    requests->close();
    {
        std::lock_guard lock(_mutex);
        _connection = nullptr;
    }
    connection.reset();
    _sink(WorkerEnded{});
}

void PipeWorker::runEvent() {
    auto connection = openConnection();
    if (connection && connection->write(subscribeRequest())) {
        LineSplitter splitter;
        std::vector<char> buffer(kReadBuffer);
        const auto forward = [&](std::string line) {
            // Only event objects go on; replies (the subscription's, id 0) and junk are dropped.
            if (!isValidUtf8(line))
                return true;
            const auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object() && j.contains("event"))
                _sink(std::move(line));
            return true;
        };
        while (true) {
            const std::size_t n = connection->read(buffer.data(), buffer.size());
            if (n == 0)
                break;
            splitter.feed(buffer.data(), n, forward);
            if (splitter.pending() > kMaxLine)
                break; // an endless line: the pipe counts as lost
        }
    }
    {
        std::lock_guard lock(_mutex);
        _connection = nullptr;
    }
    connection.reset();
    _sink(WorkerEnded{});
}

} // namespace kavro
