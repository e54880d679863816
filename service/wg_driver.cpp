#include "wg_driver.h"

#include "awg/conf.h"
#include "background.h"
#include "netlink_route.h"
#include "pinger.h"
#include "resolved_dns.h"
#include "routing_judge.h"
#include "wg_routing.h"
#include "wg_uapi.h"

#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QStandardPaths>

#include <csignal>
#include <cstdio>
#include <linux/rtnetlink.h>
#include <sys/prctl.h>
#include <sys/socket.h>

namespace kavro {

namespace {

constexpr int kConnectPollMs = 50;
const char* const kSrcValidMark = "/proc/sys/net/ipv4/conf/all/src_valid_mark";

bool hasIpv6() {
    return QFile::exists(QStringLiteral("/proc/net/if_inet6"));
}

std::vector<int> families() {
    if (hasIpv6())
        return {AF_INET, AF_INET6};
    return {AF_INET};
}

bool familyUsable(const IpPrefix& p) {
    return p.isV4() || hasIpv6();
}

} // namespace

WgDriver::WgDriver(Background& background, WgDriverOptions options, QObject* parent)
    : TunnelDriver(parent), _background(background), _opt(std::move(options)), _ping(background) {
    connect(&_tick, &QTimer::timeout, this, &WgDriver::tick);
    _siteRefresh.setInterval(_opt.siteRefreshMs);
    connect(&_siteRefresh, &QTimer::timeout, this, &WgDriver::resolveSites);
    try {
        _netlink = std::make_unique<Netlink>();
    } catch (const NetlinkError& e) {
        log(QStringLiteral("no routing socket: ") + QString::fromStdString(e.what()));
    }
}

void WgDriver::removeLeftovers() {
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
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.]{0,14}$"));
    return re.match(name).hasMatch() && name != QLatin1String(".") && name != QLatin1String("..");
}

void WgDriver::log(const QString& text) const {
    std::fprintf(stderr, "kavrovpn-service: wg: %s\n", qPrintable(text));
    std::fflush(stderr);
}

void WgDriver::setState(TunnelPhase phase, std::optional<QString> configId,
                        std::optional<TunnelError> error) {
    _state.phase = phase;
    _state.configId = std::move(configId);
    _state.since = QDateTime::currentDateTimeUtc();
    _state.error = std::move(error);
    emit stateChanged(_state);
}

void WgDriver::fail(const QString& code, const QString& message) {
    log(code + QStringLiteral(": ") + message);
    ++_session;
    removeAll();
    setState(TunnelPhase::error, _current.configId, TunnelError{code, message});
}

void WgDriver::connectTunnel(const TunnelTarget& target) {
    const bool active = _state.phase == TunnelPhase::connecting || _state.phase == TunnelPhase::on;
    if (active && target.configId == _current.configId)
        return;
    if (active) {
        setState(TunnelPhase::disconnecting, _current.configId);
        removeAll();
    }
    ++_session;
    _current = target;
    _routing = target.routing;
    _sites.clear();
    _setup.reset();
    setState(TunnelPhase::connecting, target.configId);
    _phaseClock.start();
    try {
        _setup = wgSetupFrom(parseConf(target.text.toStdString()));
    } catch (const WgSetupError& e) {
        fail(QString::fromStdString(e.code), QString::fromStdString(e.what()));
        return;
    } catch (const AwgConfError& e) {
        fail(QStringLiteral("invalid_config"), QString::fromStdString(e.what()));
        return;
    }
    if (_opt.program.isEmpty()) {
        fail(QStringLiteral("driver_unavailable"), QStringLiteral("wireguard-go is not installed"));
        return;
    }
    resolveEndpoints(_session);
}

void WgDriver::disconnectTunnel() {
    switch (_state.phase) {
    case TunnelPhase::connecting:
    case TunnelPhase::on:
        ++_session;
        setState(TunnelPhase::disconnecting, _current.configId);
        removeAll();
        setState(TunnelPhase::off, std::nullopt);
        return;
    case TunnelPhase::error:
        setState(TunnelPhase::off, std::nullopt); // clears the failure
        return;
    case TunnelPhase::off:
    case TunnelPhase::disconnecting:
        return;
    }
}

// Host names are looked up off the event loop; the tunnel process only ever sees addresses.
void WgDriver::resolveEndpoints(quint64 session) {
    QStringList hosts;
    for (const auto& peer : _setup->peers)
        hosts.append(peer.endpointHost);
    QPointer<WgDriver> self(this);
    _background.run<std::vector<std::optional<IpPrefix>>>(
        [hosts] {
            std::vector<std::optional<IpPrefix>> out;
            for (const auto& host : hosts) {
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
        [self, session](std::vector<std::optional<IpPrefix>> addresses) {
            if (!self || session != self->_session)
                return;
            std::vector<WgEndpoint> endpoints;
            for (std::size_t i = 0; i < addresses.size(); ++i) {
                if (!addresses[i]) {
                    self->fail(QStringLiteral("endpoint_unresolved"),
                               QStringLiteral("cannot resolve ") +
                                   self->_setup->peers[i].endpointHost);
                    return;
                }
                endpoints.push_back(WgEndpoint{*addresses[i], self->_setup->peers[i].endpointPort});
            }
            self->launch(endpoints);
        });
}

void WgDriver::launch(const std::vector<WgEndpoint>& endpoints) {
    _endpoints = endpoints;
    removeAll(); // whatever still holds our interface name
    _child = new QProcess(this);
    _child->setProcessChannelMode(QProcess::MergedChannels);
    // The child goes when we go, even when we are killed outright.
    _child->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    connect(_child, &QProcess::readyRead, this, &WgDriver::forwardChildOutput);
    connect(_child, &QProcess::finished, this, &WgDriver::onChildFinished);
    connect(
        _child, &QProcess::errorOccurred, this,
        [this, session = _session](QProcess::ProcessError e) {
            if (e == QProcess::FailedToStart && session == _session)
                fail(QStringLiteral("driver_unavailable"),
                     QStringLiteral("cannot start ") + _opt.program);
        },
        Qt::QueuedConnection);
    _child->start(_opt.program, {QStringLiteral("-f"), _opt.interface});
    _phaseClock.restart();
    _tick.start(kConnectPollMs);
}

void WgDriver::forwardChildOutput() {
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
    forwardChildOutput();
    if (_state.phase != TunnelPhase::connecting && _state.phase != TunnelPhase::on)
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
        const std::optional<WgSetup> starting = withStartKeepalive(*_setup);
        _startKeepalive = starting.has_value();
        wguapi::set(_opt.interface,
                    uapiSetRequest(starting ? *starting : *_setup, _endpoints, kTable));
        const int index = Netlink::linkIndex(_opt.interface);
        if (!index)
            throw NetlinkError("the tunnel interface is missing");
        // Host addresses only: a prefix would add a connected route to the main table, ahead
        // of the routing choice; the network goes by our table instead (planRoutes).
        for (const auto& a : _setup->addresses) {
            if (familyUsable(a))
                _netlink->addAddress(index, a.host());
        }
        _netlink->setLinkUp(index, _setup->mtu);
        installRoutes();
        for (int family : families()) {
            // Routes of the main table win unless they are default routes; then everything
            // without our mark goes by our table.
            _netlink->addRule(family, RuleSpec{kRulePriority, RT_TABLE_MAIN, {}, false, 0u});
            _netlink->addRule(family, RuleSpec{kRulePriority + 1, kTable, kTable, true, {}});
        }
        setSrcValidMark(true);
    } catch (const std::runtime_error& e) {
        fail(QStringLiteral("tunnel_setup_failed"), QString::fromStdString(e.what()));
        return;
    }
    _configured = true;
    _phaseClock.restart();
    applyDns();
    resolveSites();
    _siteRefresh.start();
}

// New routes go in before stale ones go out, so a change never leaves a gap.
void WgDriver::installRoutes() {
    const int index = Netlink::linkIndex(_opt.interface);
    if (!index)
        throw NetlinkError("the tunnel interface is missing");
    RoutePlan plan = planRoutes(*_setup, _routing, _sites);
    std::vector<IpPrefix> wanted;
    for (const auto& p : plan.viaTunnel) {
        if (familyUsable(p)) {
            _netlink->addRoute(p, kTable, index);
            wanted.push_back(p);
        }
    }
    for (const auto& p : plan.direct) {
        if (familyUsable(p)) {
            _netlink->addRoute(p, kTable, 0);
            wanted.push_back(p);
        }
    }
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
    const bool allBefore = _routing.mode == RoutingMode::all;
    _routing = settings;
    if (!_configured)
        return;
    if (allBefore != (settings.mode == RoutingMode::all))
        applyDns(); // every name goes to the tunnel's servers only while all traffic does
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
    if (resolveddns::apply(index, _setup->dns, _routing.mode == RoutingMode::all, &why))
        _dnsLink = index;
    else
        log(QStringLiteral("DNS servers of the configuration left untouched: ") + why);
}

Json WgDriver::routingProblem(const RoutingSettings& settings) const {
    if (settings.apps.isEmpty() || settings.mode == RoutingMode::all)
        return nullptr;
    Json error = Json::object();
    error["code"] = "apps_unsupported";
    error["message"] = "program rules are not applied by the WireGuard driver on Linux; "
                       "only sites and addresses are";
    error["details"] = Json::object();
    return error;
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
    if (_state.phase == TunnelPhase::on) {
        emitStats();
        return;
    }
    if (_state.phase != TunnelPhase::connecting || !_child)
        return;
    if (!_configured) {
        if (wguapi::reachable(_opt.interface))
            configure();
        else if (_phaseClock.elapsed() > _opt.socketWaitMs)
            fail(QStringLiteral("tunnel_setup_failed"),
                 QStringLiteral("wireguard-go did not open its control socket"));
        return;
    }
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
        if (_startKeepalive) {
            try {
                wguapi::set(_opt.interface, uapiKeepaliveRequest(*_setup));
            } catch (const WgUapiError& e) {
                fail(QStringLiteral("tunnel_control_lost"), QString::fromStdString(e.what()));
                return;
            }
            _startKeepalive = false;
        }
        _handshakeSec = status.lastHandshakeSec;
        _lastRx = 0;
        _lastTx = 0;
        _ping.reset();
        _statsClock.start();
        setState(TunnelPhase::on, _current.configId);
        _tick.start(_opt.statsMs);
        _ping.measure(_current.endpoint);
    } else if (_phaseClock.elapsed() > _opt.handshakeTimeoutMs) {
        fail(QStringLiteral("handshake_timeout"),
             QStringLiteral("no handshake with the server within %1 s")
                 .arg(_opt.handshakeTimeoutMs / 1000.0));
    }
}

void WgDriver::emitStats() {
    if (!Netlink::linkIndex(_opt.interface)) {
        fail(QStringLiteral("interface_lost"), QStringLiteral("the tunnel interface disappeared"));
        return;
    }
    WgDeviceStatus s;
    try {
        s = wguapi::get(_opt.interface);
    } catch (const WgUapiError& e) {
        fail(QStringLiteral("tunnel_control_lost"), QString::fromStdString(e.what()));
        return;
    }
    const double seconds = std::max<qint64>(_statsClock.restart(), 1) / 1000.0;
    auto rate = [seconds](std::uint64_t now, std::uint64_t before) {
        return now >= before ? static_cast<qint64>((now - before) / seconds) : qint64(0);
    };
    if (s.lastHandshakeSec > 0)
        _handshakeSec = s.lastHandshakeSec;
    Json stats = Json::object();
    stats["rx_bps"] = rate(s.rxBytes, _lastRx);
    stats["tx_bps"] = rate(s.txBytes, _lastTx);
    stats["rx_bytes"] = s.rxBytes;
    stats["tx_bytes"] = s.txBytes;
    stats["ping_ms"] = _ping.last() ? Json(roundMs(*_ping.last())) : Json(nullptr);
    stats["handshake_at"] = sstr(isoUtc(QDateTime::fromSecsSinceEpoch(_handshakeSec, Qt::UTC)));
    _lastRx = s.rxBytes;
    _lastTx = s.txBytes;
    emit statsReady(stats);
    _ping.measure(_current.endpoint);
}

// Rules first, so nothing is steered into a tunnel that is going away; then routes, the
// process (which takes its interface with it) and the interface should it remain.
bool WgDriver::removeAll() {
    _tick.stop();
    _siteRefresh.stop();
    _configured = false;
    _startKeepalive = false;
    _installed.clear();
    if (_dnsLink) {
        resolveddns::revert(_dnsLink);
        _dnsLink = 0;
    }
    bool found = false;
    if (_netlink) {
        for (int family : families()) {
            try {
                found |= _netlink->deleteRules(family, kRulePriority, kRulePriority + 1) > 0;
                found |= _netlink->flushTable(family, kTable) > 0;
            } catch (const NetlinkError& e) {
                log(QStringLiteral("cleanup: ") + QString::fromStdString(e.what()));
            }
        }
    }
    if (_child) {
        _child->disconnect(this);
        if (_child->state() != QProcess::NotRunning) {
            _child->terminate();
            if (!_child->waitForFinished(2000)) {
                _child->kill();
                _child->waitForFinished(1000);
            }
        }
        forwardChildOutput();
        _child->deleteLater();
        _child = nullptr;
        found = true;
    }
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
    if (QFile::exists(sock) && !wguapi::reachable(_opt.interface))
        found |= QFile::remove(sock);
    setSrcValidMark(false);
    return found;
}

// Answers to marked packets pass the reverse-path check only when the mark counts there.
void WgDriver::setSrcValidMark(bool on) {
    QFile f(QString::fromLatin1(kSrcValidMark));
    if (on && !_savedSrcValidMark) {
        if (!f.open(QIODevice::ReadOnly))
            return;
        _savedSrcValidMark = f.readAll().trimmed();
        f.close();
        if (*_savedSrcValidMark != "1" && f.open(QIODevice::WriteOnly))
            f.write("1\n");
    } else if (!on && _savedSrcValidMark) {
        if (*_savedSrcValidMark != "1" && f.open(QIODevice::WriteOnly))
            f.write(*_savedSrcValidMark + '\n');
        _savedSrcValidMark.reset();
    }
}

} // namespace kavro
