// One ICMP echo through a socket of our own (a datagram ICMP socket, or a raw one for root).
#include "pinger.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace kavro {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeader = 8;
constexpr std::size_t kTokenSize = 16;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

std::uint16_t checksum(const unsigned char* data, std::size_t len) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (len % 2)
        sum += static_cast<std::uint32_t>(data[len - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// An unprivileged ICMP datagram socket when the system allows it, else a raw one (root).
int openIcmp(int family, bool* raw) {
    int proto = family == AF_INET ? int(IPPROTO_ICMP) : int(IPPROTO_ICMPV6);
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, proto);
    *raw = false;
    if (fd < 0) {
        fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, proto);
        *raw = true;
    }
    return fd;
}

bool resolve(const std::string& host, sockaddr_storage* out, socklen_t* outLen) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return false;
    std::memcpy(out, res->ai_addr, res->ai_addrlen);
    *outLen = res->ai_addrlen;
    ::freeaddrinfo(res);
    return true;
}

} // namespace

std::optional<double> pingHost(const std::string& host, int timeoutMs) {
    sockaddr_storage addr{};
    socklen_t addrLen = 0;
    if (host.empty() || !resolve(host, &addr, &addrLen))
        return std::nullopt;
    const int family = addr.ss_family;
    bool raw = false;
    Fd sock{openIcmp(family, &raw)};
    if (sock.fd < 0)
        return std::nullopt;

    std::random_device rd;
    std::mt19937 rng(rd());
    const auto ident = static_cast<std::uint16_t>(rng());
    const auto seq = static_cast<std::uint16_t>(rng());
    unsigned char packet[kHeader + kTokenSize] = {};
    packet[0] = family == AF_INET ? ICMP_ECHO : ICMP6_ECHO_REQUEST;
    packet[4] = static_cast<unsigned char>(ident >> 8);
    packet[5] = static_cast<unsigned char>(ident & 0xff);
    packet[6] = static_cast<unsigned char>(seq >> 8);
    packet[7] = static_cast<unsigned char>(seq & 0xff);
    for (std::size_t i = 0; i < kTokenSize; ++i)
        packet[kHeader + i] = static_cast<unsigned char>(rng());
    if (family == AF_INET) { // the kernel fills the ICMPv6 checksum itself
        std::uint16_t sum = checksum(packet, sizeof packet);
        packet[2] = static_cast<unsigned char>(sum >> 8);
        packet[3] = static_cast<unsigned char>(sum & 0xff);
    }

    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    if (::sendto(sock.fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&addr), addrLen) <
        0)
        return std::nullopt;

    const unsigned char replyType = family == AF_INET ? ICMP_ECHOREPLY : ICMP6_ECHO_REPLY;
    unsigned char buf[2048];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{sock.fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return std::nullopt;
        ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
        if (n < 0)
            continue;
        const unsigned char* icmp = buf;
        std::size_t len = static_cast<std::size_t>(n);
        // Raw IPv4 sockets deliver the IP header too; raw ICMPv6 and datagram sockets do not.
        if (raw && family == AF_INET) {
            if (len < 20)
                continue;
            std::size_t ihl = static_cast<std::size_t>(buf[0] & 0x0f) * 4;
            if (len < ihl)
                continue;
            icmp += ihl;
            len -= ihl;
        }
        if (len < sizeof packet || icmp[0] != replyType)
            continue;
        // Datagram sockets rewrite the identifier; the sequence and the random token match.
        if (raw && (icmp[4] != packet[4] || icmp[5] != packet[5]))
            continue;
        if (icmp[6] != packet[6] || icmp[7] != packet[7] ||
            std::memcmp(icmp + kHeader, packet + kHeader, kTokenSize) != 0)
            continue;
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
}

} // namespace kavro
