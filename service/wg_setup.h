#pragma once

#include "awg/types.h"

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavro {

// An IPv4 or IPv6 address with a prefix length, held in binary form so that nothing of the
// text it came from reaches the kernel or the tunnel process.
struct IpPrefix {
    int family = 0; // 4 or 6
    std::array<std::uint8_t, 16> bytes{};
    int prefix = 0;

    int addressLength() const { return family == 4 ? 4 : 16; }
    bool isV4() const { return family == 4; }
    // "10.0.0.1/32", "fd00::/64"
    QString text() const;
    QString addressText() const;
    // The same network with the host bits cleared.
    IpPrefix network() const;
    // The address alone (/32 or /128).
    IpPrefix host() const {
        IpPrefix h = *this;
        h.prefix = addressLength() * 8;
        return h;
    }
    bool contains(const IpPrefix& other) const;
    bool operator==(const IpPrefix&) const = default;

    // "a.b.c.d", "a.b.c.d/n", IPv6 likewise; without "/n" the whole address is meant.
    static std::optional<IpPrefix> parse(const QString& text);
};

using WgKey = std::array<std::uint8_t, 32>;

struct WgPeerSetup {
    WgKey publicKey{};
    std::optional<WgKey> presharedKey;
    QString endpointHost; // a checked host name or literal address
    std::uint16_t endpointPort = 0;
    std::vector<IpPrefix> allowedIps;
    int keepalive = 0;
};

// A configuration checked value by value for the WireGuard driver.
struct WgSetup {
    WgKey privateKey{};
    std::optional<std::uint16_t> listenPort;
    std::vector<IpPrefix> addresses;
    std::vector<IpPrefix> dns; // whole addresses
    int mtu = 1420;
    std::vector<WgPeerSetup> peers;
};

// Why a configuration cannot be brought up; `code` is the tunnel error code.
class WgSetupError : public std::runtime_error {
public:
    WgSetupError(std::string code, const std::string& message)
        : std::runtime_error(message), code(std::move(code)) {}
    std::string code;
};

// Checks a parsed configuration. AmneziaWG obfuscation cannot run on plain WireGuard:
// "awg_unsupported"; anything else unusable: "invalid_config".
WgSetup wgSetupFrom(const AwgConf& conf);

// A resolved peer address: binary address and port.
struct WgEndpoint {
    IpPrefix address; // whole address
    std::uint16_t port = 0;
    bool operator==(const WgEndpoint&) const = default;
};

// The body of a UAPI "set=1" request that replaces the whole device configuration, built
// only from checked values. `endpoints` holds one resolved address per peer.
QByteArray uapiSetRequest(const WgSetup& setup, const std::vector<WgEndpoint>& endpoints,
                          std::uint32_t fwmark);

// WireGuard starts a handshake only when something is sent, and a quiet configuration (no
// keepalive, nothing routed into the tunnel yet) sends nothing: while connecting, a peer
// without a keepalive gets this one, which sends at once when the link comes up.
inline constexpr int kStartKeepaliveSec = 1;
// The setup with every peer's missing keepalive set to kStartKeepaliveSec; empty when all peers
// already have one.
std::optional<WgSetup> withStartKeepalive(const WgSetup& setup);
// A UAPI "set=1" request that gives every peer its configured keepalive back (0: none).
QByteArray uapiKeepaliveRequest(const WgSetup& setup);

// What "get=1" reports, summed over the peers.
struct WgDeviceStatus {
    std::uint64_t rxBytes = 0;
    std::uint64_t txBytes = 0;
    std::int64_t lastHandshakeSec = 0; // 0: none yet
    int errnoValue = -1;               // -1 when the answer had no errno line
};

WgDeviceStatus parseUapiGet(const QByteArray& answer);

} // namespace kavro
