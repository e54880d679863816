// POSIX side of the service pipe: a Unix socket. The peer must run as the trusted account (root)
// by the kernel's own word for the connected socket, the socket and its folder must be root's
// (so nobody else can have put it there), and when the peer's executable can be read at all it
// must be the kavrovpn-service binary beside the app.

#include "tunnel/pipe_transport.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kavro {

namespace {

class SocketConnection : public PipeConnection {
public:
    explicit SocketConnection(int fd) : _fd(fd) {}
    ~SocketConnection() override { ::close(_fd); }

    bool write(std::string_view text) override {
        std::string line;
        line.reserve(text.size() + 1);
        line.append(text).push_back('\n');
        // A socket may take a long line in parts; the whole line must go, or the pipe is broken.
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::send(_fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    std::size_t read(char* buf, std::size_t cap) override {
        while (!_interrupted) {
            const ssize_t n = ::recv(_fd, buf, cap, 0);
            if (n < 0 && errno == EINTR)
                continue;
            return n > 0 && !_interrupted ? static_cast<std::size_t>(n) : 0;
        }
        return 0;
    }

    void interrupt() override {
        _interrupted = true;
        ::shutdown(_fd, SHUT_RDWR); // wakes a blocked recv at once
    }

private:
    int _fd;
    std::atomic<bool> _interrupted{false};
};

UnixPeer peerOf(int fd) {
    UnixPeer peer;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0)
        return peer;
    peer.uid = cred.uid;
    char exe[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(cred.pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
    if (n > 0)
        peer.exe = std::string(exe, static_cast<std::size_t>(n));
    return peer;
}

bool socketOwnedBy(const std::string& path, unsigned uid) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == uid;
}

bool folderSafe(const std::string& path, unsigned uid) {
    const auto cut = path.rfind('/');
    const std::string dir = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

std::unique_ptr<PipeConnection> PipeConnection::open(const PipeTarget& target) {
    sockaddr_un addr{};
    if (target.pipePath.size() >= sizeof addr.sun_path)
        return nullptr;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, target.pipePath.c_str(), target.pipePath.size() + 1);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    auto connection = std::make_unique<SocketConnection>(fd);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return nullptr;

    const bool trusted = trustUnixServer(
        peerOf(fd), socketOwnedBy(target.pipePath, target.trustedUid),
        folderSafe(target.pipePath, target.trustedUid), target.trustedUid, target.expectedServer);
    if (!trusted)
        return nullptr; // closed without a byte written
    return connection;
}

} // namespace kavro
