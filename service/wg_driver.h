#pragma once

#include "driver.h"
#include "pinger.h"
#include "wg_liveness.h"
#include "wg_setup.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QProcess>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

namespace kavro {

class Background;
class Netlink;
struct DriverEntry;

struct WgDriverOptions {
    QString program; // the wireguard-go executable
    QString interface = QStringLiteral("kavro0");
    int handshakeTimeoutMs = 15000;    // connecting without a handshake this long fails
    int statsMs = 1000;                // statistics interval while on
    int siteRefreshMs = 5 * 60 * 1000; // listed sites are resolved again this often
    int socketWaitMs = 5000;           // for the tunnel process to open its control socket
    int resolveTimeoutMs = 10000;      // for the server's name to resolve
    LivenessTimes liveness;
};

// Real tunnels: a supervised `wireguard-go -f` child on our own interface, configured over
// its control socket; addresses, link, routes and policy rules through netlink. All traffic
// the routing sends to the tunnel goes by our own table, and the tunnel's own packets carry
// our mark so they skip it. Whatever it set up is removed on disconnect, on failure and on
// destruction; removeLeftovers() clears what a crashed run left.
//
// While up it keeps the tunnel honest: a server that stops answering is "server_not_responding"
// (see Liveness); a network change puts back what the system took away and, when the way to the
// server changed or the machine woke up, proves the server again with a fresh handshake
// ("connecting", then "on"); without a way to the server at all it waits in "connecting" with
// the error "offline" and comes back by itself.
class WgDriver : public TunnelDriver {
    Q_OBJECT
public:
    static constexpr std::uint32_t kTable = 0x4b5650;     // also the mark of the tunnel's packets
    static constexpr std::uint32_t kRulePriority = 31660; // and the next one

    WgDriver(Background& background, WgDriverOptions options, QObject* parent = nullptr);
    ~WgDriver() override;

    // wireguard-go on PATH, or empty.
    static QString findProgram();
    // Interface names the kernel takes and that no program could mistake for an option.
    static bool isValidInterfaceName(const QString& name);

    static DriverEntry entry();

    // Removes interfaces, rules and routes of ours that a crashed run left behind.
    void removeLeftovers() override;
    std::unique_ptr<KillSwitch> makeKillSwitch(const QString& stateFile) const override;

    QString name() const override { return QStringLiteral("wg"); }
    void applyRouting(const RoutingSettings& settings) override;
    std::optional<QString> addressProblem(const std::vector<std::string>& addresses) const override;
    std::optional<RoutePlan> routePlan() const override;
    std::vector<IpPrefix> ownRoutes() const override;

protected:
    void bringUp(const TunnelTarget& target) override;
    void bringDown() override;

private:
    void fail(const QString& code, const QString& message);
    // Looks the peers' names up off the event loop, for at most resolveTimeoutMs; `done` gets
    // one address per peer, or nothing when a name did not resolve in time.
    void lookUpEndpoints(std::function<void(std::optional<std::vector<WgEndpoint>>)> done);
    void launch(const std::vector<WgEndpoint>& endpoints);
    void configure();
    void installRoutes();
    void installRules();
    // Puts back the link state, addresses, routes and rules the system removed.
    void restoreSetup();
    // Gives the tunnel process every peer anew (with the keepalive that starts a handshake);
    // the counters carry on from what the old peers had.
    void pushPeers();
    void restoreKeepalive();
    // Connecting or on, with the tunnel's interface configured.
    bool tunnelHeld() const;
    // While waiting for the network: back in place once there is a way to the server again.
    void retryWhenOnline();
    void onNetworkChanged();
    void onResumed();
    // The same tunnel, proved again: fresh peers, a handshake, then "on".
    void reconnectInPlace();
    // New peers for the tunnel process, and the wait for their handshake starts again.
    void restartHandshake();
    void waitForNetwork();
    void comeUp(const WgDeviceStatus& status);
    void checkLiveness(const WgDeviceStatus& status);
    // A liveness decision due between two statistics ticks.
    void livenessDue();
    // Reads the tunnel process's counters; on failure the tunnel fails and nothing is given.
    std::optional<WgDeviceStatus> readStatus();
    // The local address the tunnel's packets leave from towards each server, or empty when
    // some server cannot be reached from here at all.
    QString pathToServers() const;
    void resolveSites();
    void tick();
    void emitStats();
    void onChildFinished(int exitCode, QProcess::ExitStatus status);
    void forwardChildOutput();
    // Removes our rules, routes, interface and child; true when something was there.
    bool removeAll();
    void setSrcValidMark(bool on);
    void applyDns();
    void log(const QString& text) const;

    Background& _background;
    WgDriverOptions _opt;
    std::optional<WgSetup> _setup;
    std::vector<WgEndpoint> _endpoints;
    RoutingSettings _routing;
    QMap<QString, QStringList> _sites;
    QHash<QString, IpPrefix> _knownAddresses; // the servers' names as they last resolved
    std::vector<IpPrefix> _installed;         // routes in our table
    QProcess* _child = nullptr; // ours; deleted later, as it may be the sender of the moment
    std::unique_ptr<Netlink> _netlink;
    quint64 _session = 0; // answers from background work of an older attempt are dropped
    bool _owner = false;  // our interface name, rules and table are ours to remove
    bool _configured = false;
    bool _startKeepalive = false; // peers carry kStartKeepaliveSec until the first handshake
    bool _offline = false;        // no way to the server: waiting for the network
    bool _lookingUp = false;      // the server's name is being looked up again
    int _dnsLink = 0;             // the link whose DNS resolved holds for us
    QTimer _tick;
    QTimer _livenessDue;
    QTimer _siteRefresh;
    QElapsedTimer _clock; // monotonic time for the liveness check
    QElapsedTimer _phaseClock;
    QElapsedTimer _statsClock;
    std::uint64_t _lastRx = 0; // the tunnel process's counters at the last statistics
    std::uint64_t _lastTx = 0;
    std::uint64_t _rxBase = 0; // what earlier peers of this connection counted
    std::uint64_t _txBase = 0;
    QString _path;
    Liveness _liveness;
    std::optional<IpPrefix> _probeTarget;
    std::int64_t _handshakeSec = 0;
    std::optional<QByteArray> _savedSrcValidMark;
};

} // namespace kavro
