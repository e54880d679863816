#pragma once

#include "wg_setup.h"

#include <QtGlobal>
#include <optional>

namespace kavro {

// How long the liveness check waits at each step. WireGuard answers every data packet within
// ten seconds even when it has nothing to say (the receiver's passive keepalive), so a quiet
// tunnel is probed, and a probe left unanswered is followed by a fresh handshake.
struct LivenessTimes {
    int quietMs = 1000;     // nothing heard this long: probe
    int answerMs = 11000;   // the passive keepalive plus a round trip
    int handshakeMs = 6000; // a fresh handshake, with one retry of the tunnel process
};

// Judges whether the server still answers, from what the tunnel process reports on each tick.
// Proof of life is a handshake newer than the last one, or received bytes that are not only
// the server's own handshake initiations (those keep arriving when just our direction is lost).
class Liveness {
public:
    enum class Action { none, probe, reHandshake, broken };

    explicit Liveness(LivenessTimes times = {}) : _times(times) {}

    // The tunnel has just come up (or back).
    void reset(qint64 nowMs, const WgDeviceStatus& status);
    Action update(qint64 nowMs, const WgDeviceStatus& status);
    // When the answer to a probe or a fresh handshake is due: update() should be called then,
    // rather than at the next tick, to decide on time.
    std::optional<qint64> deadlineMs() const;

    // The size of a handshake initiation as the tunnel process counts it.
    static constexpr std::uint64_t kInitiationBytes = 148;

private:
    LivenessTimes _times;
    std::uint64_t _rx = 0;
    std::int64_t _handshakeSec = 0;
    qint64 _lastAnswerMs = 0;
    std::optional<qint64> _probeAtMs;
    std::optional<qint64> _reHandshakeAtMs;
};

// Where a probe goes: an address inside a peer's AllowedIPs (so the tunnel process sends it to
// that peer), preferably the server's own: a DNS server of the configuration, else the first
// host of the tunnel's network. Empty when the configuration offers none.
std::optional<IpPrefix> probeTarget(const WgSetup& setup);

} // namespace kavro
