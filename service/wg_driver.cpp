/*
 * Runs a WireGuard tunnel in a wireguard-go child process and sets up the kernel's side over
 * netlink. bringUp() parses the configuration and resolves the servers in the background, launch()
 * starts the child, and tick() polls for its control socket, calls configure(), then waits for a
 * handshake. Once on, the same timer publishes statistics and feeds the liveness check, while
 * network changes and wake-ups renew the handshake on the standing interface. _session rises with
 * each start, stop and failure, so late answers are dropped; stops and failures both go through
 * removeAll().
 */
#include "wg_driver.h"

#include "awg/conf.h"
#include "background.h"
#include "drivers.h"
#include "netlink_route.h"
#include "nft_kill_switch.h"
#include "pinger.h"
#include "resolved_dns.h"
#include "routing_rules.h"
#include "service_limits.h"
#include "system_watch.h"
#include "wg_uapi.h"

#include <QFile>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QPointer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavro {

namespace {

// The pace of tick() while connecting, and so how late a finished handshake may be noticed.
constexpr int kConnectPollMs = 50;
const char* const kSrcValidMark = "/proc/sys/net/ipv4/conf/all/src_valid_mark";

// The file is missing where the kernel runs without IPv6. Rules and cleanup then cover IPv4 alone
// instead of failing on the other family.
bool hasIpv6() {
    return QFile::exists(QStringLiteral("/proc/net/if_inet6"));
}

std::vector<int> families() {
    if (hasIpv6())
        return {AF_INET, AF_INET6};
    return {AF_INET};
}

// Lets a configuration with both families come up on an IPv4-only machine: its IPv6 prefixes are
// passed over.
bool familyUsable(const IpPrefix& p) {
    return p.isV4() || hasIpv6();
}

// Works beside the kernel's announcements: onNetworkChanged() retries at once, and this poll
// catches a network that came back without one.
constexpr int kOfflinePollMs = 1000;
constexpr std::uint16_t kDiscardPort = 9;

// A socket address for `address` (a whole address) and `port`, and its length.
socklen_t socketAddress(const IpPrefix& address, std::uint16_t port, sockaddr_storage& out) {
    // Zeroing the whole storage also clears the IPv6 flow label and scope id, which are not set
    // below.
    out = {};
    if (address.isV4()) {
        auto* in = reinterpret_cast<sockaddr_in*>(&out);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        std::memcpy(&in->sin_addr, address.bytes.data(), 4);
        return sizeof(sockaddr_in);
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
    return sizeof(sockaddr_in6);
}

// A socket closed when it goes out of scope.
struct Fd {
    // Takes ownership of the descriptor. A -1 from a failed socket() is allowed and is not closed.
    // Copying is off because two owners would close the same number twice.
    explicit Fd(int descriptor) : fd(descriptor) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    int fd;
};

// The local address a packet carrying `mark` leaves from towards `to`; empty when the machine
// has no route there (no network).
QString localAddressTowards(const WgEndpoint& to, std::uint32_t mark) {
    // Connecting a UDP socket sends nothing: it makes the kernel choose a route and a source
    // address, which getsockname() then reads. The mark has to be set before that, or the lookup
    // would follow our own rules into the tunnel.
    sockaddr_storage addr;
    const socklen_t len = socketAddress(to.address, to.port, addr);
    Fd s{::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0)
        return {};
    ::setsockopt(s.fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0)
        return {};
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0)
        return {};
    return QHostAddress(reinterpret_cast<const sockaddr*>(&local)).toString();
}

// One empty datagram into the tunnel, to the discard port of `to`: a data packet the server
// has to answer, if only with its passive keepalive.
void sendProbe(const QString& interface, const IpPrefix& to) {
    sockaddr_storage addr;
    const socklen_t len = socketAddress(to, kDiscardPort, addr);
    // Non-blocking, so a full send buffer cannot hold up the event loop.
    Fd s{::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (s.fd < 0)
        return;
    // Binding to the device sends the packet through the tunnel whatever the routing says. If that
    // is refused nothing is sent, since a probe over another link would prove nothing.
    const QByteArray name = interface.toLatin1();
    if (::setsockopt(s.fd, SOL_SOCKET, SO_BINDTODEVICE, name.constData(),
                     static_cast<socklen_t>(name.size())) != 0)
        return;
    ::sendto(s.fd, "", 0, 0, reinterpret_cast<sockaddr*>(&addr), len);
}

// The addresses on link `interface`, as whole addresses.
std::vector<IpPrefix> linkAddresses(const QString& interface) {
    std::vector<IpPrefix> out;
    for (const QNetworkAddressEntry& entry :
         QNetworkInterface::interfaceFromName(interface).addressEntries()) {
        // An address the parser does not take is left out, and so counts as missing in
        // restoreSetup().
        if (auto p = IpPrefix::parse(entry.ip().toString()))
            out.push_back(*p);
    }
    return out;
}

} // namespace

// _liveness is built from _opt, so _opt has to be declared before it in the class.
WgDriver::WgDriver(Background& background, WgDriverOptions options, QObject* parent)
    : TunnelDriver(background, parent), _background(background), _opt(std::move(options)),
      _liveness(_opt.liveness) {
    // The liveness times are readings of this clock, so it must not be restarted between
    // connections.
    _clock.start();
    connect(&_tick, &QTimer::timeout, this, &WgDriver::tick);
    _livenessDue.setSingleShot(true);
    connect(&_livenessDue, &QTimer::timeout, this, &WgDriver::livenessDue);
    _siteRefresh.setInterval(_opt.siteRefreshMs);
    connect(&_siteRefresh, &QTimer::timeout, this, &WgDriver::resolveSites);
    try {
        // Without this socket the driver still exists, but network changes go unwatched and
        // configure() ends each attempt with tunnel_setup_failed.
        _netlink = std::make_unique<Netlink>();
    } catch (const NetlinkError& e) {
        log(QStringLiteral("no routing socket: ") + QString::fromStdString(e.what()));
    }
    if (_netlink)
        connect(new RouteWatch(_netlink->portId(), 300, this), &RouteWatch::changed, this,
                &WgDriver::onNetworkChanged);
    connect(new SleepWatch(this), &SleepWatch::resumed, this, &WgDriver::onResumed);
}

DriverEntry WgDriver::entry() {
    DriverEntry e;
    e.name = QStringLiteral("wg");
    e.addOptions = [](QCommandLineParser& parser) {
        parser.addOptions({
            {QStringLiteral("handshake-timeout-ms"),
             QStringLiteral("Time the wg driver waits for the first handshake."),
             QStringLiteral("ms"), QStringLiteral("15000")},
            {QStringLiteral("resolve-timeout-ms"),
             QStringLiteral("Time the wg driver waits for the server's name to resolve."),
             QStringLiteral("ms"), QStringLiteral("10000")},
            {QStringLiteral("wg-interface"), QStringLiteral("Interface the wg driver creates."),
             QStringLiteral("name"), QStringLiteral("kavro0")},
        });
    };
    e.available = [] { return !findProgram().isEmpty(); };
    e.create = [](Background& background, const QCommandLineParser& args,
                  int statsMs) -> std::unique_ptr<TunnelDriver> {
        WgDriverOptions options;
        options.program = findProgram();
        options.interface = args.value(QStringLiteral("wg-interface"));
        // The name becomes a program argument, a part of the socket's path and the name of the
        // link that removeAll() deletes, so a bad one ends the service before the driver is made.
        if (!isValidInterfaceName(options.interface)) {
            std::fprintf(stderr,
                         "kavrovpn-service: --wg-interface needs 1-15 letters, digits, _ or .\n");
            std::exit(2);
        }
        // The fallbacks here repeat the option defaults above; change them together.
        options.handshakeTimeoutMs = positiveOption(args, "handshake-timeout-ms", 15000);
        options.resolveTimeoutMs = positiveOption(args, "resolve-timeout-ms", 10000);
        options.statsMs = statsMs;
        return std::make_unique<WgDriver>(background, options);
    };
    return e;
}

std::unique_ptr<KillSwitch> WgDriver::makeKillSwitch(const QString& stateFile) const {
    return std::make_unique<NftKillSwitch>(stateFile, _opt.interface, kTable);
}

void WgDriver::removeLeftovers() {
    // From here on, whatever carries our interface name, table or rule priorities counts as ours,
    // and the destructor may remove it.
    _owner = true;
    if (removeAll())
        log(QStringLiteral("removed a tunnel left over from an earlier run"));
}

WgDriver::~WgDriver() {
    // Before removeLeftovers, what carries our names may belong to another running service.
    if (_owner)
        removeAll();
}

QString WgDriver::findProgram() {
    return QStandardPaths::findExecutable(QStringLiteral("wireguard-go"));
}

bool WgDriver::isValidInterfaceName(const QString& name) {
    // One leading character and up to 14 more make 15, the kernel's limit for a link name. A
    // leading dot does not match: "wg0.1" passes and ".x" does not.
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.]{0,14}$"));
    return re.match(name).hasMatch() && name != QLatin1String(".") && name != QLatin1String("..");
}

void WgDriver::log(const QString& text) const {
    std::fprintf(stderr, "kavrovpn-service: wg: %s\n", qPrintable(text));
    std::fflush(stderr);
}

void WgDriver::fail(const QString& code, const QString& message) {
    log(code + QStringLiteral(": ") + message);
    // The new session number turns lookups still under way into no-ops. Cleanup comes before the
    // report, so a listener that connects again at once does not have its new tunnel torn down
    // here.
    ++_session;
    removeAll();
    reportFailure(TunnelError{code, message});
}

void WgDriver::bringUp(const TunnelTarget& target) {
    ++_session;
    _routing = target.routing;
    _sites.clear();
    _setup.reset();
    // Byte totals run on across the handshakes of one connection, as pushPeers() adds to them;
    // this is where they start from zero.
    _rxBase = _txBase = 0;
    _phaseClock.start();
    try {
        // A WgSetupError brings the code to report with it, while a plain parse error is reported
        // as invalid_config.
        _setup = wgSetupFrom(parseConf(target.text.toStdString()));
    } catch (const WgSetupError& e) {
        fail(QString::fromStdString(e.code), QString::fromStdString(e.what()));
        return;
    } catch (const AwgConfError& e) {
        fail(QStringLiteral("invalid_config"), QString::fromStdString(e.what()));
        return;
    }
    // Tested after the configuration, so a broken one is reported as such even where the program
    // is missing.
    if (_opt.program.isEmpty()) {
        fail(QStringLiteral("driver_unavailable"), QStringLiteral("wireguard-go is not installed"));
        return;
    }
    _probeTarget = probeTarget(*_setup);
    // No endpoints needs no handling here: on a first connection lookUpEndpoints() reports that
    // failure itself.
    lookUpEndpoints([this](std::optional<std::vector<WgEndpoint>> endpoints) {
        if (endpoints)
            launch(*endpoints);
    });
}

void WgDriver::bringDown() {
    // Raised before the teardown, so a lookup that answers later cannot launch anything.
    ++_session;
    removeAll();
    reportDown();
}

// Host names are looked up off the event loop, for a bounded time; the tunnel process only ever
// sees addresses. A lookup that does not come back in time fails the connection.
void WgDriver::lookUpEndpoints(std::function<void(std::optional<std::vector<WgEndpoint>>)> done) {
    // Same order and length as the peers; the addresses are matched to them by index below.
    QStringList hosts;
    for (const auto& peer : _setup->peers)
        hosts.append(peer.endpointHost);
    // Whichever comes first, the answer or the time limit, is the one that counts.
    auto pending = std::make_shared<decltype(done)>(std::move(done));
    // Two guards are needed: the pointer for a driver that is gone, the session number for one
    // that has moved on to another connection.
    QPointer<WgDriver> self(this);
    auto finish = [self, session = _session, pending,
                   hosts](std::vector<std::optional<IpPrefix>> addresses, bool timedOut) {
        // Whoever comes second finds the callback taken: with a limit of 10 s and a lookup of 12
        // s, the late answer stops here and its addresses are not remembered.
        if (!*pending)
            return;
        auto callback = std::move(*pending);
        *pending = nullptr;
        if (!self || session != self->_session)
            return;
        std::vector<WgEndpoint> endpoints;
        for (qsizetype i = 0; i < hosts.size(); ++i) {
            const std::size_t at = static_cast<std::size_t>(i);
            // The job hands over all hosts together, so a timeout leaves no partial result and
            // each host falls back to its last address.
            std::optional<IpPrefix> address =
                timedOut || at >= addresses.size() ? std::nullopt : addresses[at];
            // Name servers out of reach (an outage, or the kill switch holding DNS to the
            // tunnel while it is down): the address this name had last time will do.
            if (address)
                self->_knownAddresses.insert(hosts[i], *address);
            else if (const auto known = self->_knownAddresses.constFind(hosts[i]);
                     known != self->_knownAddresses.cend()) {
                self->log(
                    QStringLiteral("%1 did not resolve; using its last address").arg(hosts[i]));
                address = *known;
            }
            if (!address) {
                // Only a first connection fails here. While reconnecting, _configured is set, and
                // the empty answer lets the caller carry on with the endpoints it has.
                if (self->state().phase == TunnelPhase::connecting && !self->_configured)
                    self->fail(QStringLiteral("endpoint_unresolved"),
                               timedOut ? QStringLiteral("%1 did not resolve within %2 s")
                                              .arg(hosts[i])
                                              .arg(self->_opt.resolveTimeoutMs / 1000.0)
                                        : QStringLiteral("cannot resolve ") + hosts[i]);
                callback(std::nullopt);
                return;
            }
            endpoints.push_back(WgEndpoint{*address, self->_setup->peers[at].endpointPort});
        }
        callback(std::move(endpoints));
    };
    // The job works on its own copy of the names and touches nothing of the driver, which may
    // change or be gone while it runs.
    _background.run<std::vector<std::optional<IpPrefix>>>(
        [hosts] {
            std::vector<std::optional<IpPrefix>> out;
            for (const auto& host : hosts) {
                // A literal address skips the resolver. For a name, the first result that parses
                // is taken, whatever its family; an empty entry marks a name that gave none.
                auto literal = IpPrefix::parse(host);
                if (!literal) {
                    for (const auto& ip : resolveHost(host)) {
                        if ((literal = IpPrefix::parse(ip)))
                            break;
                    }
                }
                out.push_back(literal);
            }
            return out;
        },
        [finish](std::vector<std::optional<IpPrefix>> addresses) {
            finish(std::move(addresses), false);
        });
    // Not stopped when the answer comes first; it then finds nothing left to call.
    QTimer::singleShot(_opt.resolveTimeoutMs, this, [finish] { finish({}, true); });
}

void WgDriver::launch(const std::vector<WgEndpoint>& endpoints) {
    _endpoints = endpoints;
    removeAll(); // whatever still holds our interface name
    _child = new QProcess(this);
    // forwardChildOutput() reads standard output, so errors have to arrive there too.
    _child->setProcessChannelMode(QProcess::MergedChannels);
    // The child goes when we go, even when we are killed outright.
    _child->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    connect(_child, &QProcess::readyRead, this, &WgDriver::forwardChildOutput);
    connect(_child, &QProcess::finished, this, &WgDriver::onChildFinished);
    // A program that cannot start never emits finished(), so it needs this handler. It is queued
    // because start() may report from inside the call: fail() would then clean up first, and
    // launch() would start the timer after it.
    connect(
        _child, &QProcess::errorOccurred, this,
        [this, session = _session](QProcess::ProcessError e) {
            if (e == QProcess::FailedToStart && session == _session)
                fail(QStringLiteral("driver_unavailable"),
                     QStringLiteral("cannot start ") + _opt.program);
        },
        Qt::QueuedConnection);
    // With -f wireguard-go stays in the foreground. Otherwise it would detach, and the child
    // watched here would end at once.
    _child->start(_opt.program, {QStringLiteral("-f"), _opt.interface});
    // Measures the wait for the control socket from here; configure() restarts it for the
    // handshake.
    _phaseClock.restart();
    _tick.start(kConnectPollMs);
}

void WgDriver::forwardChildOutput() {
    // Takes whole lines only; a partial one stays buffered until its end arrives.
    while (_child && _child->canReadLine()) {
        QByteArray line = _child->readLine().trimmed();
        if (!line.isEmpty())
            std::fprintf(stderr, "wireguard-go: %s\n", line.constData());
    }
    std::fflush(stderr);
}

// wireguard-go ends by itself only when its interface goes away (or it is asked to stop,
// which takes the interface too); any other end is a crash or a kill.
void WgDriver::onChildFinished(int exitCode, QProcess::ExitStatus status) {
    // What the process printed last may say why it ended, so it goes out before the failure.
    forwardChildOutput();
    if (state().phase != TunnelPhase::connecting && state().phase != TunnelPhase::on)
        return;
    if (status == QProcess::NormalExit && exitCode == 0)
        fail(QStringLiteral("interface_lost"),
             QStringLiteral("the tunnel interface was removed and wireguard-go stopped"));
    else
        fail(QStringLiteral("tunnel_process_exited"),
             status == QProcess::CrashExit
                 ? QStringLiteral("wireguard-go was killed")
                 : QStringLiteral("wireguard-go exited with code %1").arg(exitCode));
}

void WgDriver::configure() {
    try {
        if (!_netlink)
            throw NetlinkError("no routing socket");
        // The peers go in before the link is up and routed, so the first packet steered into the
        // tunnel finds a peer to go to.
        pushPeers();
        const int index = Netlink::linkIndex(_opt.interface);
        if (!index)
            throw NetlinkError("the tunnel interface is missing");
        // Host addresses only: a prefix would add a connected route to the main table, ahead
        // of the routing choice; the network goes by our table instead (planRoutes).
        for (const auto& a : _setup->addresses) {
            if (familyUsable(a))
                _netlink->addAddress(index, a.host());
        }
        // The kernel refuses routes over a link that is down, so this comes before
        // installRoutes().
        _netlink->setLinkUp(index, _setup->mtu);
        // Routes before rules: once a rule points at our table, the table is already filled.
        installRoutes();
        installRules();
        setSrcValidMark(true);
    } catch (const std::runtime_error& e) {
        fail(QStringLiteral("tunnel_setup_failed"), QString::fromStdString(e.what()));
        return;
    }
    // Set only after the whole setup went through. applyRouting(), resolveSites() and tunnelHeld()
    // take it as leave to act on the interface, and tick() goes on from the control socket to the
    // handshake.
    _configured = true;
    // The way in use, against which onNetworkChanged() compares later ones.
    _path = pathToServers();
    // The handshake gets its full time, however long the process took to start.
    _phaseClock.restart();
    applyDns();
    resolveSites();
    _siteRefresh.start();
}

// Routes of the main table win unless they are default routes; then everything without our
// mark goes by our table. Rules already there stay as they are.
void WgDriver::installRules() {
    for (int family : families()) {
        for (const RuleSpec& rule : {RuleSpec{kRulePriority, RT_TABLE_MAIN, {}, false, 0u},
                                     RuleSpec{kRulePriority + 1, kTable, kTable, true, {}}}) {
            try {
                _netlink->addRule(family, rule);
            } catch (const NetlinkError& e) {
                // A rule that exists is no error, because restoreSetup() calls this again with the
                // rules usually in place.
                if (e.error != EEXIST)
                    throw;
            }
        }
    }
}

// Only what is missing goes back: giving the kernel an address it has would announce a change,
// which would bring us back here.
void WgDriver::restoreSetup() {
    if (!_netlink)
        throw NetlinkError("no routing socket");
    const int index = Netlink::linkIndex(_opt.interface);
    if (!index)
        throw NetlinkError("the tunnel interface is missing");
    // A link that was set down has lost its routes and by default its IPv6 addresses. It must be
    // up before the routes can go back, and before the addresses are read.
    _netlink->setLinkUp(index, _setup->mtu);
    const std::vector<IpPrefix> present = linkAddresses(_opt.interface);
    for (const auto& a : _setup->addresses) {
        if (familyUsable(a) && std::find(present.begin(), present.end(), a.host()) == present.end())
            _netlink->addAddress(index, a.host());
    }
    installRoutes();
    installRules();
}

// New routes go in before stale ones go out, so a change never leaves a gap.
void WgDriver::installRoutes() {
    const int index = Netlink::linkIndex(_opt.interface);
    if (!index)
        throw NetlinkError("the tunnel interface is missing");
    // The plan is worked out afresh from the configuration, the routing choice and the resolved
    // sites; _installed then tells what has become stale.
    const RoutePlan plan = planRoutes(tunnelNetworks(*_setup), _routing, _sites);
    std::vector<IpPrefix> wanted;
    for (const auto& p : plan.viaTunnel()) {
        if (familyUsable(p)) {
            // The whole plan is added each time, including what _installed already lists, so
            // routes the kernel dropped come back.
            _netlink->addRoute(p, kTable, index);
            wanted.push_back(p);
        }
    }
    for (const auto& p : plan.direct()) {
        if (familyUsable(p)) {
            // Direct prefixes enter the same table, with 0 in place of the tunnel's link, so there
            // they win over a wider tunnel prefix.
            _netlink->addRoute(p, kTable, 0);
            wanted.push_back(p);
        }
    }
    // With A and B installed and B and C wanted, C went in above and only A goes out. A failed
    // delete is passed over, as the kernel may have dropped the route by itself.
    for (const auto& p : _installed) {
        if (std::find(wanted.begin(), wanted.end(), p) == wanted.end()) {
            try {
                _netlink->deleteRoute(p, kTable);
            } catch (const NetlinkError&) {
            }
        }
    }
    _installed = wanted;
}

void WgDriver::applyRouting(const RoutingSettings& settings) {
    // The old mode has to be read before the new settings replace it.
    const bool allBefore = _routing.mode == RoutingMode::all;
    _routing = settings;
    // Until the tunnel is set up the choice is only stored; configure() installs it.
    if (!_configured)
        return;
    if (allBefore != (settings.mode == RoutingMode::all))
        applyDns(); // every name goes to the tunnel's servers only while all traffic does
    // The new choice takes effect at once with the site addresses known so far; resolveSites()
    // installs again if the lookup brings others.
    try {
        installRoutes();
    } catch (const std::runtime_error& e) {
        fail(QStringLiteral("routing_failed"), QString::fromStdString(e.what()));
        return;
    }
    resolveSites();
}

// The configuration's servers for the tunnel's link only, when systemd-resolved runs.
void WgDriver::applyDns() {
    if (_setup->dns.empty())
        return;
    const int index = Netlink::linkIndex(_opt.interface);
    QString why;
    // _dnsLink is set on success only, so removeAll() reverts just what was applied. A refusal is
    // logged and the tunnel goes on without these servers.
    if (resolveddns::apply(index, _setup->dns, _routing.mode == RoutingMode::all, &why))
        _dnsLink = index;
    else
        log(QStringLiteral("DNS servers of the configuration left untouched: ") + why);
}

std::optional<QString> WgDriver::addressProblem(const std::vector<std::string>& addresses) const {
    const int ours = Netlink::linkIndex(_opt.interface);
    for (const std::string& text : addresses) {
        const auto address = IpPrefix::parse(QString::fromStdString(text));
        if (!address)
            continue; // the setup refuses it in its own words
        // Being unable to ask counts as a problem, not as a free address.
        if (!_netlink)
            return QStringLiteral("cannot check the address %1").arg(address->addressText());
        std::optional<RouteMatch> route;
        try {
            route = _netlink->routeTo(address->host());
        } catch (const NetlinkError& e) {
            return QStringLiteral("cannot check the address %1: %2")
                .arg(address->addressText(), QString::fromStdString(e.what()));
        }
        // Our own link holds what an earlier tunnel of ours put there.
        if (!route || (ours != 0 && route->oif == ours))
            continue;
        if (route->local)
            return QStringLiteral("the address %1 is already this machine's")
                .arg(address->addressText());
        if (route->prefix > 0)
            return QStringLiteral("the address %1 is reached through another network")
                .arg(address->addressText());
    }
    return std::nullopt;
}

std::optional<RoutePlan> WgDriver::routePlan() const {
    // Until configure() has finished, the kernel holds nothing that a plan would describe.
    if (!_configured || !_setup)
        return std::nullopt;
    return planRoutes(tunnelNetworks(*_setup), _routing, _sites);
}

std::vector<IpPrefix> WgDriver::ownRoutes() const {
    if (!_netlink)
        return {};
    try {
        return _netlink->specificRoutes(Netlink::linkIndex(_opt.interface));
    } catch (const NetlinkError& e) {
        // Callers get the same empty list as on a machine without such routes; the log alone shows
        // the difference.
        log(QStringLiteral("cannot list the machine's routes: ") +
            QString::fromStdString(e.what()));
        return {};
    }
}

// Listed sites are routed by their addresses: looked up now and again while up.
void WgDriver::resolveSites() {
    const QStringList names = siteNames(_routing);
    if (names.isEmpty() || !_configured)
        return;
    QPointer<WgDriver> self(this);
    const quint64 session = _session;
    _background.run<QMap<QString, QStringList>>(
        [names] {
            QMap<QString, QStringList> out;
            for (const auto& name : names)
                out.insert(name, resolveHost(name));
            return out;
        },
        [self, session](QMap<QString, QStringList> sites) {
            // The same answer as last time stops here, so a refresh without news leaves the routes
            // alone.
            if (!self || session != self->_session || !self->_configured || sites == self->_sites)
                return;
            self->_sites = std::move(sites);
            try {
                self->installRoutes();
            } catch (const std::runtime_error& e) {
                self->fail(QStringLiteral("routing_failed"), QString::fromStdString(e.what()));
            }
        });
}

void WgDriver::tick() {
    // Tested first because the phase is connecting while offline too, and the handshake limit must
    // not be applied to a wait that has none.
    if (_offline) {
        retryWhenOnline();
        return;
    }
    if (state().phase == TunnelPhase::on) {
        emitStats();
        return;
    }
    // During a lookup the old peers are still in place. Their earlier handshake would be taken for
    // the new one and the tunnel reported up too soon.
    if (state().phase != TunnelPhase::connecting || !_child || _lookingUp)
        return;
    if (!_configured) {
        // The interface can be configured only once the control socket answers; until then
        // socketWaitMs limits the wait.
        if (wguapi::reachable(_opt.interface))
            configure();
        else if (_phaseClock.elapsed() > _opt.socketWaitMs)
            fail(QStringLiteral("tunnel_setup_failed"),
                 QStringLiteral("wireguard-go did not open its control socket"));
        return;
    }
    // Tested before the control socket, so a removed interface is reported as that and not as a
    // lost connection to the process.
    if (!Netlink::linkIndex(_opt.interface)) {
        fail(QStringLiteral("interface_lost"), QStringLiteral("the tunnel interface disappeared"));
        return;
    }
    WgDeviceStatus status;
    try {
        status = wguapi::get(_opt.interface);
    } catch (const WgUapiError& e) {
        fail(QStringLiteral("tunnel_control_lost"), QString::fromStdString(e.what()));
        return;
    }
    if (status.lastHandshakeSec > 0) {
        comeUp(status);
    } else if (_phaseClock.elapsed() > _opt.handshakeTimeoutMs) {
        // Without a way to the server, no server could have answered: not its fault.
        if (pathToServers().isEmpty())
            waitForNetwork();
        else
            fail(QStringLiteral("handshake_timeout"),
                 QStringLiteral("no handshake with the server within %1 s")
                     .arg(_opt.handshakeTimeoutMs / 1000.0));
    }
}

void WgDriver::restoreKeepalive() {
    // Puts the configured keepalive back after the one used to start. The flag falls only once the
    // request went through.
    wguapi::set(_opt.interface, uapiKeepaliveRequest(*_setup));
    _startKeepalive = false;
}

void WgDriver::comeUp(const WgDeviceStatus& status) {
    try {
        if (_startKeepalive)
            restoreKeepalive();
    } catch (const WgUapiError& e) {
        fail(QStringLiteral("tunnel_control_lost"), QString::fromStdString(e.what()));
        return;
    }
    _handshakeSec = status.lastHandshakeSec;
    _lastRx = 0;
    _lastTx = 0;
    _statsClock.start();
    // Begins the check anew, so silence from before this handshake is not held against the server.
    _liveness.reset(_clock.elapsed(), status);
    reportOn();
    // The timer leaves the 50 ms poll and runs at the pace of the statistics.
    _tick.start(_opt.statsMs);
}

// An empty result means fail() has already torn the tunnel down; callers must return without
// touching it.
std::optional<WgDeviceStatus> WgDriver::readStatus() {
    if (!Netlink::linkIndex(_opt.interface)) {
        fail(QStringLiteral("interface_lost"), QStringLiteral("the tunnel interface disappeared"));
        return std::nullopt;
    }
    try {
        WgDeviceStatus s = wguapi::get(_opt.interface);
        if (_startKeepalive && s.lastHandshakeSec > 0)
            restoreKeepalive(); // after a fresh handshake while on
        return s;
    } catch (const WgUapiError& e) {
        fail(QStringLiteral("tunnel_control_lost"), QString::fromStdString(e.what()));
        return std::nullopt;
    }
}

void WgDriver::livenessDue() {
    // Liveness deadlines can fall between two statistics ticks, so this timer reads the status at
    // that moment. Outside the on phase, or offline, there is nothing to judge.
    if (state().phase != TunnelPhase::on || _offline)
        return;
    if (const auto s = readStatus())
        checkLiveness(*s);
}

void WgDriver::emitStats() {
    const std::optional<WgDeviceStatus> status = readStatus();
    if (!status)
        return;
    const WgDeviceStatus& s = *status;
    // At least 1 ms, so two calls within the same millisecond do not divide by zero.
    const double seconds = std::max<qint64>(_statsClock.restart(), 1) / 1000.0;
    // A counter below its last value was reset and gives 0 instead of a huge unsigned difference.
    // From 1000 to 3000 bytes in 2 s gives 1000.
    auto rate = [seconds](std::uint64_t now, std::uint64_t before) {
        return now >= before ? static_cast<qint64>((now - before) / seconds) : qint64(0);
    };
    // A zero from the device keeps the last known time, so the published one does not jump back to
    // 1970.
    if (s.lastHandshakeSec > 0)
        _handshakeSec = s.lastHandshakeSec;
    TunnelStats stats;
    stats.rxBps = rate(s.rxBytes, _lastRx);
    stats.txBps = rate(s.txBytes, _lastTx);
    // The base holds what was counted before the peers were last pushed: 5000 there and 200 on the
    // device give 5200.
    stats.rxBytes = static_cast<qint64>(_rxBase) + static_cast<qint64>(s.rxBytes);
    stats.txBytes = static_cast<qint64>(_txBase) + static_cast<qint64>(s.txBytes);
    stats.handshakeAt = QDateTime::fromSecsSinceEpoch(_handshakeSec, Qt::UTC);
    _lastRx = s.rxBytes;
    _lastTx = s.txBytes;
    publishStats(stats);
    // Comes last, because it may fail the tunnel or go offline, and the statistics are then
    // already out.
    checkLiveness(s);
}

void WgDriver::checkLiveness(const WgDeviceStatus& status) {
    const Liveness::Action action = _liveness.update(_clock.elapsed(), status);
    // The timer is set before the action runs: an action may end in removeAll(), which must find
    // it running to stop it. A deadline already past gives 0 and fires on the next turn of the
    // event loop.
    if (const auto due = _liveness.deadlineMs())
        _livenessDue.start(static_cast<int>(std::max<qint64>(0, *due - _clock.elapsed())));
    else
        _livenessDue.stop();
    switch (action) {
    case Liveness::Action::none:
        return;
    case Liveness::Action::probe:
        if (_probeTarget)
            sendProbe(_opt.interface, *_probeTarget);
        return;
    case Liveness::Action::reHandshake:
        // Silence without a path to the server is the network's doing, so here and under broken it
        // becomes a wait.
        if (pathToServers().isEmpty()) {
            waitForNetwork();
            return;
        }
        log(QStringLiteral("no answer to a probe; starting a fresh handshake"));
        // The phase stays on during this handshake, unlike in reconnectInPlace(); readStatus()
        // puts the keepalive back when it succeeds.
        restartHandshake();
        return;
    case Liveness::Action::broken:
        if (pathToServers().isEmpty())
            waitForNetwork();
        else
            fail(QStringLiteral("server_not_responding"),
                 QStringLiteral("the server stopped answering"));
        return;
    }
}

void WgDriver::pushPeers() {
    try {
        // Read before the set, after which the device counts from 0 again: 5000 bytes received so
        // far move into _rxBase and stay in the totals.
        const WgDeviceStatus before = wguapi::get(_opt.interface);
        _rxBase += before.rxBytes;
        _txBase += before.txBytes;
    } catch (const WgUapiError&) {
        // Nothing counted yet, or the set below fails for the same reason.
    }
    _lastRx = 0;
    _lastTx = 0;
    // WireGuard starts a handshake only when it has something to send, and a keepalive gives it
    // that without traffic. A setup comes back only where one has to be added for the start; the
    // flag then has the configured value restored later.
    const std::optional<WgSetup> starting = withStartKeepalive(*_setup);
    _startKeepalive = starting.has_value();
    // kTable serves as the packet mark as well: what the tunnel itself sends carries it, so the
    // second rule does not steer it back into the tunnel.
    wguapi::set(_opt.interface, uapiSetRequest(starting ? *starting : *_setup, _endpoints, kTable));
}

QString WgDriver::pathToServers() const {
    QStringList out;
    for (const auto& e : _endpoints) {
        const QString local = localAddressTowards(e, kTable);
        if (local.isEmpty())
            return {};
        out << local;
    }
    return out.join(QLatin1Char(','));
}

bool WgDriver::tunnelHeld() const {
    return _configured &&
           (state().phase == TunnelPhase::on || state().phase == TunnelPhase::connecting);
}

void WgDriver::retryWhenOnline() {
    if (!pathToServers().isEmpty())
        reconnectInPlace();
}

void WgDriver::onNetworkChanged() {
    if (!tunnelHeld())
        return;
    if (_offline) {
        retryWhenOnline();
        return;
    }
    // Done before looking at the path: a change may have cost us routes, rules or addresses even
    // where the way to the server stayed the same.
    try {
        restoreSetup();
    } catch (const std::runtime_error& e) {
        fail(QStringLiteral("routing_failed"), QString::fromStdString(e.what()));
        return;
    }
    const QString path = pathToServers();
    if (path.isEmpty()) {
        waitForNetwork();
        return;
    }
    // The same local addresses mean the server still sees us in the same place, so the running
    // session is kept.
    if (path == _path)
        return;
    log(QStringLiteral("the way to the server changed (from %1 to %2)").arg(_path, path));
    _path = path;
    // While connecting, a handshake is already under way, so the new path is just remembered.
    if (state().phase == TunnelPhase::on)
        reconnectInPlace();
}

// After sleep the server may have dropped our session, and keys older than three minutes are
// refused: a fresh handshake either way.
void WgDriver::onResumed() {
    if (!tunnelHeld())
        return;
    log(QStringLiteral("the machine woke up"));
    if (pathToServers().isEmpty())
        waitForNetwork();
    else
        reconnectInPlace();
}

void WgDriver::reconnectInPlace() {
    // Ends an offline wait too; the report that follows carries no error and so replaces the
    // offline one.
    _offline = false;
    reportPhase(TunnelPhase::connecting);
    try {
        restoreSetup();
    } catch (const std::runtime_error& e) {
        fail(QStringLiteral("tunnel_setup_failed"), QString::fromStdString(e.what()));
        return;
    }
    _path = pathToServers();
    _tick.start(kConnectPollMs);
    bool named = false;
    // An endpoint written as an address cannot lead elsewhere, so with only those the lookup is
    // skipped.
    for (const auto& peer : _setup->peers)
        named |= !IpPrefix::parse(peer.endpointHost).has_value();
    if (!named) {
        restartHandshake();
        return;
    }
    // On this network the server's name may lead elsewhere. The peers go once the answer is
    // in: a second handshake right after the first would be refused by the server as a flood.
    _lookingUp = true;
    lookUpEndpoints([this](std::optional<std::vector<WgEndpoint>> endpoints) {
        // If the session changed meanwhile, this callback is not called at all; removeAll() has
        // cleared the flag by then.
        _lookingUp = false;
        if (!_configured)
            return;
        if (endpoints && *endpoints != _endpoints) {
            log(QStringLiteral("the server's name leads to a new address"));
            _endpoints = *endpoints;
        }
        restartHandshake();
    });
}

void WgDriver::restartHandshake() {
    // tick() measures the handshake limit from here, so each new handshake gets the full time.
    _phaseClock.restart();
    try {
        pushPeers();
    } catch (const WgUapiError& e) {
        fail(QStringLiteral("tunnel_control_lost"), QString::fromStdString(e.what()));
    }
}

// The tunnel stays in place, so nothing leaves outside it meanwhile.
void WgDriver::waitForNetwork() {
    // Several checks can find the path missing one after another; the first logs and reports, the
    // others stop here.
    if (_offline)
        return;
    _offline = true;
    log(QStringLiteral("no way to the server; waiting for the network"));
    reportPhase(TunnelPhase::connecting,
                TunnelError{QStringLiteral("offline"),
                            QStringLiteral("no network; the tunnel comes back with it")});
    _tick.start(kOfflinePollMs);
}

// Rules first, so nothing is steered into a tunnel that is going away; then routes, the
// process (which takes its interface with it) and the interface should it remain.
bool WgDriver::removeAll() {
    // Works from any state, also with nothing set up, and returns whether something was removed,
    // which removeLeftovers() logs.
    _tick.stop();
    _livenessDue.stop();
    _siteRefresh.stop();
    _configured = false;
    _startKeepalive = false;
    _offline = false;
    _lookingUp = false;
    _installed.clear();
    // DNS is reverted while the link still exists, since the settings are tied to its index.
    if (_dnsLink) {
        resolveddns::revert(_dnsLink);
        _dnsLink = 0;
    }
    bool found = false;
    if (_netlink) {
        for (int family : families()) {
            try {
                // With |= both calls run in any case; a short-circuiting || would skip the flush
                // once a rule was found. An error in one family still leaves the other to be
                // cleared.
                found |= _netlink->deleteRules(family, kRulePriority, kRulePriority + 1) > 0;
                found |= _netlink->flushTable(family, kTable) > 0;
            } catch (const NetlinkError& e) {
                log(QStringLiteral("cleanup: ") + QString::fromStdString(e.what()));
            }
        }
    }
    if (_child) {
        // Disconnected before it is ended, or its exit would reach onChildFinished() as a failure.
        _child->disconnect(this);
        if (_child->state() != QProcess::NotRunning) {
            // Up to 2 s for an orderly end, then a kill and up to 1 s more. The event loop stands
            // still meanwhile.
            _child->terminate();
            if (!_child->waitForFinished(2000)) {
                _child->kill();
                _child->waitForFinished(1000);
            }
        }
        forwardChildOutput();
        // Deleted later, because this may run inside one of the child's own signals.
        _child->deleteLater();
        _child = nullptr;
        found = true;
    }
    // Also covers a link from an earlier run, for which there is no child to stop.
    if (int index = Netlink::linkIndex(_opt.interface); index && _netlink) {
        try {
            _netlink->deleteLink(index);
            found = true;
        } catch (const NetlinkError& e) {
            log(QStringLiteral("cleanup: ") + QString::fromStdString(e.what()));
        }
    }
    // A socket file left by a process that was killed outright.
    const QString sock = wguapi::socketPath(_opt.interface);
    // Removed only when nobody answers on it, so a running process keeps its socket.
    if (QFile::exists(sock) && !wguapi::reachable(_opt.interface))
        found |= QFile::remove(sock);
    setSrcValidMark(false);
    return found;
}

// Answers to marked packets pass the reverse-path check only when the mark counts there.
void WgDriver::setSrcValidMark(bool on) {
    QFile f(QString::fromLatin1(kSrcValidMark));
    // Saved once: a second call must not take our own 1 for the machine's value.
    if (on && !_savedSrcValidMark) {
        if (!f.open(QIODevice::ReadOnly))
            return;
        _savedSrcValidMark = f.readAll().trimmed();
        f.close();
        // A machine that had 1 is left alone both ways. One that had 0 gets 1 here and its 0 back
        // on removal.
        if (*_savedSrcValidMark != "1" && f.open(QIODevice::WriteOnly))
            f.write("1\n");
    } else if (!on && _savedSrcValidMark) {
        if (*_savedSrcValidMark != "1" && f.open(QIODevice::WriteOnly))
            f.write(*_savedSrcValidMark + '\n');
        _savedSrcValidMark.reset();
    }
}

} // namespace kavro
