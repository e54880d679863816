/*
 * Turns routing settings into a list of networks marked inside or outside the tunnel, and answers
 * how that list treats a given host. `siteNames` gives the names to look up, the caller resolves
 * them, and `planRoutes` takes the addresses back under those same names, together with the
 * tunnel's networks. `explain` reads the finished plan: name rules first, then the most specific
 * network that holds the host's address. The plan is plain data, so changed settings or addresses
 * need a new one.
 */
#include "routing_rules.h"

#include <QHostAddress>
#include <QRegularExpression>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

namespace kavro {

namespace {

const char* const kLanRanges[] = {"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",
                                  "169.254.0.0/16", "fc00::/7",      "fe80::/10"};

// Gives the key that `siteNames` and `addListed` must agree on. "*.Example.com" and "example.com"
// both become "example.com", so one lookup serves both rules, and a wildcard gets routes for the
// addresses of its base name alone.
QString baseName(const QString& rule) {
    QString name = rule.toLower();
    return name.startsWith(QLatin1String("*.")) ? name.mid(2) : name;
}

bool nameMatches(const QString& host, const QString& rule) {
    const QString r = rule.toLower();
    if (r.startsWith(QLatin1String("*."))) {
        const QString base = r.mid(2);
        return host == base || host.endsWith(QLatin1Char('.') + base);
    }
    return host == r;
}

// Keeps one route per network. The prefix is reduced to its network first, so that two spellings
// of the same network compare equal. An entry is replaced just when an outside route meets a
// tunnel one; otherwise the earlier entry and its rule text stay. Networks of different lengths
// live side by side, and `longestMatch` settles which applies.
void add(RoutePlan& plan, const IpPrefix& p, bool viaTunnel, const QString& rule) {
    const IpPrefix n = p.network();
    for (PlannedRoute& existing : plan.routes) {
        if (existing.prefix != n)
            continue;
        // A listed exception wins over the configuration's own networks.
        if (!viaTunnel && existing.viaTunnel)
            existing = PlannedRoute{n, false, rule};
        return;
    }
    plan.routes.push_back(PlannedRoute{n, viaTunnel, rule});
}

// The listed addresses and subnets, and the addresses the listed sites resolved to.
void addListed(RoutePlan& plan, bool viaTunnel, const RoutingSettings& settings,
               const QMap<QString, QStringList>& resolved) {
    for (const auto& rule : settings.rules) {
        auto kind = ruleKind(rule);
        if (!kind)
            continue;
        if (*kind == RuleKind::address || *kind == RuleKind::subnet) {
            if (auto p = IpPrefix::parse(rule))
                add(plan, *p, viaTunnel, rule);
            continue;
        }
        // A name missing from `resolved` yields an empty list and so adds no route.
        for (const auto& ip : resolved.value(baseName(rule))) {
            if (auto p = IpPrefix::parse(ip))
                add(plan, p->host(), viaTunnel, rule);
        }
    }
}

const PlannedRoute* longestMatch(const RoutePlan& plan, const IpPrefix& address) {
    const PlannedRoute* best = nullptr;
    for (const PlannedRoute& r : plan.routes) {
        if (r.prefix.contains(address) && (!best || r.prefix.prefix > best->prefix.prefix))
            best = &r;
    }
    return best;
}

} // namespace

bool isHostName(const QString& text) {
    if (text.isEmpty() || text.size() > 253)
        return false;
    static const QRegularExpression label(
        QStringLiteral("^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    static const QRegularExpression allDigits(QStringLiteral("^\\d+$"));
    const QStringList labels = text.split(QLatin1Char('.'));
    for (const auto& l : labels) {
        if (!label.match(l).hasMatch())
            return false;
    }
    // A numeric last label would make "300.1.1.1" a name; no top-level domain is all digits.
    return !allDigits.match(labels.last()).hasMatch();
}

bool isIpAddress(const QString& text) {
    return !text.contains(QLatin1Char('/')) && IpPrefix::parse(text).has_value();
}

std::optional<RuleKind> ruleKind(const QString& rule) {
    if (rule.startsWith(QLatin1String("*.")))
        return isHostName(rule.mid(2)) ? std::optional(RuleKind::wildcard) : std::nullopt;
    if (rule.contains(QLatin1Char('/')))
        return IpPrefix::parse(rule) ? std::optional(RuleKind::subnet) : std::nullopt;
    if (isIpAddress(rule))
        return RuleKind::address;
    if (isHostName(rule))
        return RuleKind::hostName;
    return std::nullopt;
}

std::vector<IpPrefix> lanPrefixes() {
    std::vector<IpPrefix> out;
    // The parse result is dereferenced unchecked, so an entry added to `kLanRanges` must be a
    // valid prefix.
    for (const char* range : kLanRanges)
        out.push_back(*IpPrefix::parse(QString::fromLatin1(range)));
    return out;
}

QStringList siteNames(const RoutingSettings& settings) {
    QStringList names;
    if (settings.mode == RoutingMode::all)
        return names;
    for (const auto& rule : settings.rules) {
        auto kind = ruleKind(rule);
        if (kind && (*kind == RuleKind::hostName || *kind == RuleKind::wildcard) &&
            !names.contains(baseName(rule)))
            names.append(baseName(rule));
    }
    return names;
}

std::vector<IpPrefix> tunnelNetworks(const WgSetup& setup) {
    std::vector<IpPrefix> out;
    for (const auto& peer : setup.peers)
        out.insert(out.end(), peer.allowedIps.begin(), peer.allowedIps.end());
    // The network of an address goes by the tunnel's table like the peers' networks do, not by
    // a connected route in the main table that would win over every routing choice.
    for (const auto& a : setup.addresses) {
        if (a != a.host())
            out.push_back(a.network());
    }
    return out;
}

std::vector<IpPrefix> wholeInternet() {
    return {*IpPrefix::parse(QStringLiteral("0.0.0.0/0")),
            *IpPrefix::parse(QStringLiteral("::/0"))};
}

std::vector<IpPrefix> RoutePlan::networks(bool viaTunnel) const {
    std::vector<IpPrefix> out;
    for (const auto& r : routes) {
        if (r.viaTunnel == viaTunnel)
            out.push_back(r.prefix);
    }
    return out;
}

RoutePlan planRoutes(const std::vector<IpPrefix>& tunnelNetworks, const RoutingSettings& settings,
                     const QMap<QString, QStringList>& resolved) {
    RoutePlan plan;
    plan.mode = settings.mode;
    if (settings.mode != RoutingMode::all) {
        for (const auto& rule : settings.rules) {
            auto kind = ruleKind(rule);
            if (kind == RuleKind::hostName || kind == RuleKind::wildcard)
                plan.nameRules.append(rule);
        }
    }
    // The tunnel's own networks are left out in this mode, so the plan sends nothing inside but
    // what the rules list.
    if (settings.mode == RoutingMode::only) {
        addListed(plan, true, settings, resolved);
        return plan;
    }
    for (const auto& n : tunnelNetworks)
        add(plan, n, true, {});
    if (settings.mode == RoutingMode::all)
        return plan;
    addListed(plan, false, settings, resolved);
    if (settings.sets.contains(QStringLiteral("lan"))) {
        for (const IpPrefix& range : lanPrefixes())
            add(plan, range, false, QStringLiteral("set:lan"));
    }
    return plan;
}

Verdict explain(const RoutePlan& plan, const QString& host, const QStringList& ips,
                const std::vector<IpPrefix>& ownRoutes) {
    Verdict v;
    v.ips = ips;
    QString name = host.trimmed().toLower();
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    // A matching name rule settles the answer before `ips` or `ownRoutes` is looked at. Wildcards
    // depend on this: a host below "*.example.com" may have addresses that the plan holds no route
    // for.
    if (!isIpAddress(name)) {
        for (const auto& rule : plan.nameRules) {
            if (nameMatches(name, rule)) {
                v.rule = rule;
                v.viaTunnel = plan.mode == RoutingMode::only;
                return v;
            }
        }
    }
    std::optional<IpPrefix> first;
    // One address speaks for the host: the first that parses, with later ones ignored.
    for (const auto& ip : ips) {
        if ((first = IpPrefix::parse(ip)))
            break;
    }
    if (!first) {
        // Nothing to route by: the mode alone decides.
        v.viaTunnel = plan.mode != RoutingMode::only;
        return v;
    }
    // An address that no planned network holds goes outside. The tunnel's own networks carry an
    // empty rule, so matching one gives a direction without naming a rule. A host that shares an
    // address with a listed site is reported under that site's rule, since routes go by address.
    const PlannedRoute* match = longestMatch(plan, *first);
    if (match && !match->rule.isEmpty())
        v.rule = match->rule;
    v.viaTunnel = match && match->viaTunnel;
    if (v.viaTunnel) {
        // A network in `ownRoutes` that holds the address overrides a tunnel verdict; the rule
        // found above stays in the answer.
        for (const auto& own : ownRoutes) {
            if (own.contains(*first)) {
                v.viaTunnel = false;
                break;
            }
        }
    }
    return v;
}

QStringList resolveHost(const QString& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    QStringList out;
    // An unknown name and a failed lookup look alike to the caller: both give an empty list.
    if (::getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &res) != 0)
        return out;
    for (addrinfo* p = res; p; p = p->ai_next) {
        QString text = QHostAddress(p->ai_addr).toString();
        if (!text.isEmpty() && !out.contains(text))
            out.append(text);
    }
    ::freeaddrinfo(res);
    return out;
}

} // namespace kavro
