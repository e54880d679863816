#include "wg_liveness.h"

namespace kavro {

void Liveness::reset(qint64 nowMs, const WgDeviceStatus& status) {
    _rx = status.rxBytes;
    _handshakeSec = status.lastHandshakeSec;
    _lastAnswerMs = nowMs;
    _probeAtMs.reset();
    _reHandshakeAtMs.reset();
}

Liveness::Action Liveness::update(qint64 nowMs, const WgDeviceStatus& status) {
    // Counters start again at zero when the peers are pushed anew.
    const std::uint64_t grown = status.rxBytes >= _rx ? status.rxBytes - _rx : 0;
    const bool answered =
        status.lastHandshakeSec > _handshakeSec || (grown > 0 && grown % kInitiationBytes != 0);
    _rx = status.rxBytes;
    _handshakeSec = std::max(_handshakeSec, status.lastHandshakeSec);
    if (answered) {
        _lastAnswerMs = nowMs;
        _probeAtMs.reset();
        _reHandshakeAtMs.reset();
        return Action::none;
    }
    if (_reHandshakeAtMs)
        return nowMs - *_reHandshakeAtMs >= _times.handshakeMs ? Action::broken : Action::none;
    if (_probeAtMs) {
        if (nowMs - *_probeAtMs < _times.answerMs)
            return Action::none;
        _probeAtMs.reset();
        _reHandshakeAtMs = nowMs;
        return Action::reHandshake;
    }
    if (nowMs - _lastAnswerMs >= _times.quietMs) {
        _probeAtMs = nowMs;
        return Action::probe;
    }
    return Action::none;
}

std::optional<qint64> Liveness::deadlineMs() const {
    if (_reHandshakeAtMs)
        return *_reHandshakeAtMs + _times.handshakeMs;
    if (_probeAtMs)
        return *_probeAtMs + _times.answerMs;
    return std::nullopt;
}

namespace {

// The first host of `p`'s network other than `self`, when the network has one.
std::optional<IpPrefix> firstHost(IpPrefix p, const IpPrefix& self) {
    if (p.prefix >= p.addressLength() * 8 - 1)
        return std::nullopt;
    p = p.network();
    auto& last = p.bytes[static_cast<std::size_t>(p.addressLength() - 1)];
    last |= 1;
    p = p.host();
    if (p == self.host())
        last ^= 3; // .1 is ours: .2
    return p;
}

} // namespace

std::optional<IpPrefix> probeTarget(const WgSetup& setup) {
    auto routed = [&setup](const IpPrefix& a) {
        for (const auto& peer : setup.peers)
            for (const auto& allowed : peer.allowedIps)
                if (allowed.contains(a))
                    return true;
        return false;
    };
    for (const auto& dns : setup.dns)
        if (routed(dns))
            return dns.host();
    // The server usually holds the first address of the tunnel's network; a host address
    // (/32) says nothing of the network, so the usual /24 (/64) is taken.
    for (const auto& a : setup.addresses) {
        IpPrefix net = a;
        if (net.prefix == net.addressLength() * 8)
            net.prefix = a.isV4() ? 24 : 64;
        if (auto h = firstHost(net, a); h && routed(*h))
            return h;
    }
    for (const auto& peer : setup.peers)
        for (const auto& allowed : peer.allowedIps)
            if (allowed.prefix > 0)
                for (const auto& a : setup.addresses)
                    if (a.family == allowed.family)
                        if (auto h = firstHost(allowed, a))
                            return h;
    return std::nullopt;
}

} // namespace kavro
