/*
 * Carries one request and its answer over the Unix socket of a userspace WireGuard process, on a
 * new connection each time. set and get pass finished request text to exchange, and parseUapiGet
 * turns the bytes that come back into a status. Both throw for any errno but 0, including the -1
 * that stands for an answer without an errno line.
 */
#include "wg_uapi.h"

#include <QDeadlineTimer>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kavro::wguapi {

namespace {

// Closes the socket on every way out of a function, exceptions included; -1 owns nothing.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

int connectTo(const QString& interface) {
    QByteArray path = socketPath(interface).toLocal8Bit();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path as long as the field is refused too, since the terminating zero, already there from
    // the zeroed struct, needs one byte.
    if (static_cast<size_t>(path.size()) >= sizeof addr.sun_path)
        return -1;
    std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool waitFor(int fd, short events, const QDeadlineTimer& deadline) {
    pollfd p{fd, events, 0};
    int left = static_cast<int>(deadline.remainingTime());
    // A used-up deadline must not reach poll, where a negative timeout means waiting without end.
    return left > 0 && ::poll(&p, 1, left) == 1;
}

// Sends the request and reads until the blank line that ends every answer.
QByteArray exchange(const QString& interface, const QByteArray& request, int timeoutMs) {
    Fd sock{connectTo(interface)};
    if (sock.fd < 0)
        throw WgUapiError("control socket unreachable: " + std::string(std::strerror(errno)));
    // One deadline for writing and reading together: if sending takes 500 of 2000 ms, 1500 are
    // left for the answer.
    QDeadlineTimer deadline(timeoutMs);
    qsizetype sent = 0;
    while (sent < request.size()) {
        if (!waitFor(sock.fd, POLLOUT, deadline))
            throw WgUapiError("control socket: write timed out");
        // MSG_NOSIGNAL turns a connection closed by the other side into an EPIPE error; otherwise
        // SIGPIPE could end the whole process.
        ssize_t n = ::send(sock.fd, request.constData() + sent,
                           static_cast<size_t>(request.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            throw WgUapiError("control socket: " + std::string(std::strerror(errno)));
        // send may take only part of the request, so the loop goes on from there. An interrupted
        // call adds 0 and is tried again.
        sent += n > 0 ? n : 0;
    }
    QByteArray answer;
    char buf[4096];
    while (!answer.endsWith("\n\n")) {
        // Bounds the memory an answer that never ends could take.
        if (answer.size() > (1 << 20))
            throw WgUapiError("control socket: answer too long");
        if (!waitFor(sock.fd, POLLIN, deadline))
            throw WgUapiError("control socket: no answer in time");
        ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
        // The other side closed early. What has arrived is returned, and if the errno line is not
        // in it, set and get refuse it.
        if (n == 0)
            break;
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            throw WgUapiError("control socket: " + std::string(std::strerror(errno)));
        if (n > 0)
            answer.append(buf, n);
    }
    return answer;
}

} // namespace

QString socketPath(const QString& interface) {
    return QStringLiteral("/var/run/wireguard/") + interface + QStringLiteral(".sock");
}

bool reachable(const QString& interface) {
    // Connecting is the whole test: nothing is sent, and the connection closes on return.
    Fd sock{connectTo(interface)};
    return sock.fd >= 0;
}

void set(const QString& interface, const QByteArray& request, int timeoutMs) {
    WgDeviceStatus status = parseUapiGet(exchange(interface, request, timeoutMs));
    if (status.errnoValue != 0)
        throw WgUapiError("the tunnel process refused the configuration (errno " +
                          std::to_string(status.errnoValue) + ")");
}

WgDeviceStatus get(const QString& interface, int timeoutMs) {
    WgDeviceStatus status = parseUapiGet(exchange(interface, "get=1\n\n", timeoutMs));
    if (status.errnoValue != 0)
        throw WgUapiError("the tunnel process refused to report (errno " +
                          std::to_string(status.errnoValue) + ")");
    return status;
}

} // namespace kavro::wguapi
