/*
 * Turns a parsed configuration into checked binary values and writes and reads the text protocol
 * of a userspace WireGuard process. wgSetupFrom comes first and throws WgSetupError at the first
 * value it refuses, so the request builders check nothing again. They print keys as hex and
 * addresses from their bytes, one key=value per line, and close with a blank line. parseUapiGet
 * reads answers in the same line format. The functions share no state; WgSetup and IpPrefix carry
 * everything between them.
 */
#include "wg_setup.h"

#include "pinger.h"
#include "routing_rules.h"

#include <QList>
#include <algorithm>
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <cstring>

namespace kavro {

namespace {

// Taken when the configuration names no MTU; it goes through the same range check as a given one.
constexpr int kDefaultMtu = 1420;

[[noreturn]] void invalid(const std::string& message) {
    throw WgSetupError("invalid_config", message);
}

// With the abort flag a bad character gives an empty array instead of being skipped, so the single
// size check catches malformed text as well as a wrong length. `what` names the setting in the
// message.
WgKey decodeKey(const std::string& base64, const char* what) {
    QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(base64),
                                            QByteArray::AbortOnBase64DecodingErrors);
    if (raw.size() != 32)
        invalid(std::string(what) + " is not a key of 32 bytes");
    WgKey key{};
    std::memcpy(key.data(), raw.constData(), key.size());
    return key;
}

QByteArray hex(const WgKey& key) {
    return QByteArray(reinterpret_cast<const char*>(key.data()), int(key.size())).toHex();
}

// parse accepts no surrounding spaces, so the text is trimmed first.
IpPrefix prefixOrThrow(const std::string& text, const char* what) {
    auto p = IpPrefix::parse(QString::fromStdString(text).trimmed());
    if (!p)
        invalid(std::string(what) + " is not an address or network: " + text);
    return *p;
}

// One parameter that is set is enough, whatever its value.
bool anyObfuscation(const AwgParams& params) {
    for (const auto& key : AwgParams::keys()) {
        if (params[key])
            return true;
    }
    return false;
}

// "host:port" or "[v6]:port" with a checked host and a port 1..65535.
void readEndpoint(const std::string& text, WgPeerSetup& peer) {
    QString endpoint = QString::fromStdString(text).trimmed();
    // The last colon splits host from port, because an IPv6 host has colons of its own:
    // "[fd00::1]:51820" splits just before 51820. A position of 0 means an empty host, -1 no
    // colon.
    int colon = endpoint.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        invalid("Endpoint must be host:port");
    bool ok = false;
    int port = endpoint.mid(colon + 1).toInt(&ok);
    if (!ok || port < 1 || port > 65535)
        invalid("Endpoint port must be 1..65535");
    QString host = endpointHost(endpoint);
    if (!isIpAddress(host) && !isHostName(host))
        invalid("Endpoint host is not a host name or address");
    peer.endpointHost = host;
    peer.endpointPort = static_cast<std::uint16_t>(port);
}

QByteArray endpointLine(const WgEndpoint& e) {
    QByteArray host = e.address.addressText().toLatin1();
    // Without the brackets the colons of an IPv6 address would run into the one before the port.
    if (!e.address.isV4())
        host = '[' + host + ']';
    return "endpoint=" + host + ':' + QByteArray::number(e.port) + '\n';
}

} // namespace

std::optional<IpPrefix> IpPrefix::parse(const QString& text) {
    QString address = text;
    int prefix = -1;
    int slash = text.indexOf(QLatin1Char('/'));
    if (slash >= 0) {
        address = text.left(slash);
        QString digits = text.mid(slash + 1);
        // At most three digits keep the later toInt far from overflow; a sign fails the digit
        // check below.
        if (digits.isEmpty() || digits.size() > 3)
            return std::nullopt;
        for (QChar c : digits) {
            // isDigit also accepts digits of other scripts, hence the ASCII limit.
            if (!c.isDigit() || c.unicode() > 127)
                return std::nullopt;
        }
        prefix = digits.toInt();
    }
    IpPrefix p;
    QByteArray latin = address.toLatin1();
    // Scoped addresses such as "fe80::1%eth0" are refused: the binary form has no field for the
    // zone.
    if (address.contains(QLatin1Char('%')) || latin.size() > 45)
        return std::nullopt;
    // IPv4 fills only the first 4 of the 16 bytes. The others stay zero, which lets contains and
    // operator== compare whole arrays.
    if (::inet_pton(AF_INET, latin.constData(), p.bytes.data()) == 1)
        p.family = 4;
    else if (::inet_pton(AF_INET6, latin.constData(), p.bytes.data()) == 1)
        p.family = 6;
    else
        return std::nullopt;
    const int max = p.isV4() ? 32 : 128;
    if (prefix > max)
        return std::nullopt;
    p.prefix = prefix < 0 ? max : prefix;
    return p;
}

QString IpPrefix::addressText() const {
    // Zeroed, so a failed conversion gives an empty text rather than stray bytes.
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(isV4() ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
    return QString::fromLatin1(buf);
}

QString IpPrefix::text() const {
    return addressText() + QLatin1Char('/') + QString::number(prefix);
}

IpPrefix IpPrefix::network() const {
    IpPrefix n = *this;
    for (int i = 0; i < addressLength(); ++i) {
        // Number of network bits in this byte. For /20, bytes 0 and 1 have 8 (mask 0xff), byte 2
        // has 4 (0xff00 >> 4 ends in 0xf0) and byte 3 has 0 (mask 0x00).
        int bitsHere = std::clamp(prefix - i * 8, 0, 8);
        n.bytes[i] &= static_cast<std::uint8_t>(0xff00 >> bitsHere);
    }
    return n;
}

bool IpPrefix::contains(const IpPrefix& other) const {
    if (family != other.family || other.prefix < prefix)
        return false;
    IpPrefix narrowed = other;
    narrowed.prefix = prefix;
    return narrowed.network().bytes == network().bytes;
}

WgSetup wgSetupFrom(const AwgConf& conf) {
    // The parameters are looked at as well as the version, so a configuration marked plain but
    // carrying one of them is refused too.
    if (conf.version != AwgVersion::wg || anyObfuscation(conf.interface.params))
        throw WgSetupError("awg_unsupported",
                           "AmneziaWG obfuscation cannot run on the WireGuard driver");
    WgSetup s;
    if (!conf.interface.privateKey)
        invalid("the configuration has no PrivateKey");
    s.privateKey = decodeKey(*conf.interface.privateKey, "PrivateKey");
    if (conf.interface.listenPort) {
        int port = *conf.interface.listenPort;
        if (port < 1 || port > 65535)
            invalid("ListenPort must be 1..65535");
        s.listenPort = static_cast<std::uint16_t>(port);
    }
    // Host bits stay here, as they are the interface's own address; AllowedIPs below are reduced
    // to networks.
    for (const auto& a : conf.interface.addresses)
        s.addresses.push_back(prefixOrThrow(a, "Address"));
    if (s.addresses.empty())
        invalid("the configuration has no Address");
    for (const auto& d : conf.interface.dns) {
        // Search domains have no place in a per-link server list; addresses only.
        auto p = IpPrefix::parse(QString::fromStdString(d).trimmed());
        if (p && p->prefix == (p->isV4() ? 32 : 128))
            s.dns.push_back(*p);
    }
    s.mtu = conf.interface.mtu.value_or(kDefaultMtu);
    if (s.mtu < 576 || s.mtu > 9000)
        invalid("MTU must be 576..9000");
    if (conf.peers.empty())
        invalid("the configuration has no [Peer]");
    for (const auto& p : conf.peers) {
        WgPeerSetup peer;
        peer.publicKey = decodeKey(p.publicKey, "PublicKey");
        if (p.presharedKey)
            peer.presharedKey = decodeKey(*p.presharedKey, "PresharedKey");
        if (!p.endpoint)
            invalid("every [Peer] needs an Endpoint");
        readEndpoint(*p.endpoint, peer);
        for (const auto& a : p.allowedIps)
            peer.allowedIps.push_back(prefixOrThrow(a, "AllowedIPs").network());
        // 0 means no keepalive, the value withStartKeepalive looks for.
        int keepalive = p.persistentKeepalive.value_or(0);
        if (keepalive < 0 || keepalive > 65535)
            invalid("PersistentKeepalive must be 0..65535");
        peer.keepalive = keepalive;
        s.peers.push_back(std::move(peer));
    }
    return s;
}

QByteArray uapiSetRequest(const WgSetup& setup, const std::vector<WgEndpoint>& endpoints,
                          std::uint32_t fwmark) {
    QByteArray out = "set=1\n";
    out += "private_key=" + hex(setup.privateKey) + '\n';
    if (setup.listenPort)
        out += "listen_port=" + QByteArray::number(*setup.listenPort) + '\n';
    out += "fwmark=" + QByteArray::number(fwmark) + '\n';
    // Peers the device already has and this setup lacks are dropped.
    out += "replace_peers=true\n";
    for (std::size_t i = 0; i < setup.peers.size(); ++i) {
        const WgPeerSetup& peer = setup.peers[i];
        // public_key opens a peer's section; the lines after it apply to that peer until the next
        // public_key, so it must come first.
        out += "public_key=" + hex(peer.publicKey) + '\n';
        if (peer.presharedKey)
            out += "preshared_key=" + hex(*peer.presharedKey) + '\n';
        // Endpoints are matched to peers by position and must be in the same order. A peer past
        // the end of the list gets no endpoint line.
        if (i < endpoints.size())
            out += endpointLine(endpoints[i]);
        out += "persistent_keepalive_interval=" + QByteArray::number(peer.keepalive) + '\n';
        out += "replace_allowed_ips=true\n";
        for (const IpPrefix& a : peer.allowedIps)
            out += "allowed_ip=" + a.text().toLatin1() + '\n';
    }
    out += '\n';
    return out;
}

std::optional<WgSetup> withStartKeepalive(const WgSetup& setup) {
    // Works on a copy: the caller's setup keeps the configured values, which uapiKeepaliveRequest
    // later needs to put them back.
    WgSetup out = setup;
    bool raised = false;
    for (WgPeerSetup& peer : out.peers) {
        if (peer.keepalive == 0) {
            peer.keepalive = kStartKeepaliveSec;
            raised = true;
        }
    }
    if (!raised)
        return std::nullopt;
    return out;
}

QByteArray uapiKeepaliveRequest(const WgSetup& setup) {
    QByteArray out = "set=1\n";
    for (const WgPeerSetup& peer : setup.peers) {
        out += "public_key=" + hex(peer.publicKey) + '\n';
        // Changes the peer only if the device has it. With no replace lines in the request, the
        // other peers, endpoints and allowed IPs stay as they are.
        out += "update_only=true\n";
        out += "persistent_keepalive_interval=" + QByteArray::number(peer.keepalive) + '\n';
    }
    out += '\n';
    return out;
}

WgDeviceStatus parseUapiGet(const QByteArray& answer) {
    WgDeviceStatus status;
    const QList<QByteArray> lines = answer.split('\n');
    for (const QByteArray& line : lines) {
        int eq = line.indexOf('=');
        // Skips blank lines, such as those at the end of the answer, and lines with no key.
        if (eq <= 0)
            continue;
        QByteArray key = line.left(eq);
        QByteArray value = line.mid(eq + 1);
        bool ok = false;
        if (key == "rx_bytes") {
            quint64 v = value.toULongLong(&ok);
            // These keys come once per peer, so traffic is added up: peers with 100 and 50 give
            // 150. An unreadable number adds nothing.
            status.rxBytes += ok ? v : 0;
        } else if (key == "tx_bytes") {
            quint64 v = value.toULongLong(&ok);
            status.txBytes += ok ? v : 0;
        } else if (key == "last_handshake_time_sec") {
            qint64 v = value.toLongLong(&ok);
            // Of all peers the newest handshake counts.
            if (ok && v > status.lastHandshakeSec)
                status.lastHandshakeSec = v;
        } else if (key == "errno") {
            int v = value.toInt(&ok);
            if (ok)
                status.errnoValue = v;
        }
    }
    return status;
}

} // namespace kavro
