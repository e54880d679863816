// One ICMP echo through the system's ICMP helper (IP Helper), which needs no raw socket.
#include "pinger.h"

#include <winsock2.h>

#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <icmpapi.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace kavro {

namespace {

// The reply Icmp6SendEcho2 writes, as the SDK declares it (mingw-w64's headers lack it, and
// their address record is not packed as the SDK's is).
#pragma pack(push, 1)
struct Ipv6AddressEx {
    USHORT port;
    ULONG flowInfo;
    USHORT address[8];
    ULONG scopeId;
};
#pragma pack(pop)
struct Icmp6EchoReply {
    Ipv6AddressEx address;
    ULONG status;
    unsigned int roundTripTime;
};

} // namespace

std::optional<double> pingHost(const std::string& host, int timeoutMs) {
    if (host.empty())
        return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return std::nullopt;
    sockaddr_storage addr{};
    std::memcpy(&addr, res->ai_addr, res->ai_addrlen);
    ::freeaddrinfo(res);

    const bool v4 = addr.ss_family == AF_INET;
    HANDLE icmp = v4 ? IcmpCreateFile() : Icmp6CreateFile();
    if (icmp == INVALID_HANDLE_VALUE)
        return std::nullopt;
    char payload[16] = "kavrovpn-echo";
    // Room for one reply and its payload, plus what the helper says about errors.
    std::vector<unsigned char> reply(sizeof(Icmp6EchoReply) + sizeof(ICMP_ECHO_REPLY) +
                                     sizeof payload + 64);
    const auto start = std::chrono::steady_clock::now();
    DWORD answers = 0;
    if (v4) {
        const auto& to = reinterpret_cast<const sockaddr_in&>(addr);
        answers = IcmpSendEcho(icmp, to.sin_addr.s_addr, payload, sizeof payload, nullptr,
                               reply.data(), DWORD(reply.size()), DWORD(timeoutMs));
        answers = answers && reinterpret_cast<ICMP_ECHO_REPLY*>(reply.data())->Status == IP_SUCCESS;
    } else {
        sockaddr_in6 from{};
        from.sin6_family = AF_INET6;
        answers = Icmp6SendEcho2(icmp, nullptr, nullptr, nullptr, &from,
                                 reinterpret_cast<sockaddr_in6*>(&addr), payload, sizeof payload,
                                 nullptr, reply.data(), DWORD(reply.size()), DWORD(timeoutMs));
        answers = answers && reinterpret_cast<Icmp6EchoReply*>(reply.data())->status == IP_SUCCESS;
    }
    IcmpCloseHandle(icmp);
    if (!answers)
        return std::nullopt;
    // The helper counts whole milliseconds; our own clock gives the fractions.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

} // namespace kavro
