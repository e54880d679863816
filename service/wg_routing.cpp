#include "wg_routing.h"

#include "routing_judge.h"

namespace kavro {

namespace {

// The home network preset: private, link-local and unique-local ranges.
const char* const kLanRanges[] = {"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",
                                  "169.254.0.0/16", "fc00::/7",      "fe80::/10"};

void addUnique(std::vector<IpPrefix>& list, const IpPrefix& p) {
    IpPrefix n = p.network();
    for (const auto& existing : list) {
        if (existing == n)
            return;
    }
    list.push_back(n);
}

QString baseName(const QString& rule) {
    QString name = rule.toLower();
    return name.startsWith(QLatin1String("*.")) ? name.mid(2) : name;
}

// The listed addresses and subnets, and the addresses the listed sites resolved to.
std::vector<IpPrefix> listed(const RoutingSettings& settings,
                             const QMap<QString, QStringList>& resolved) {
    std::vector<IpPrefix> out;
    for (const auto& rule : settings.rules) {
        auto kind = ruleKind(rule);
        if (!kind)
            continue;
        if (*kind == RuleKind::address || *kind == RuleKind::subnet) {
            if (auto p = IpPrefix::parse(rule))
                addUnique(out, *p);
            continue;
        }
        for (const auto& ip : resolved.value(baseName(rule))) {
            if (auto p = IpPrefix::parse(ip))
                addUnique(out, *p);
        }
    }
    return out;
}

} // namespace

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

std::vector<IpPrefix> lanPrefixes() {
    std::vector<IpPrefix> out;
    for (const char* range : kLanRanges)
        out.push_back(*IpPrefix::parse(QString::fromLatin1(range)));
    return out;
}

RoutePlan planRoutes(const WgSetup& setup, const RoutingSettings& settings,
                     const QMap<QString, QStringList>& resolved) {
    RoutePlan plan;
    if (settings.mode == RoutingMode::only) {
        plan.viaTunnel = listed(settings, resolved);
        return plan;
    }
    for (const auto& peer : setup.peers) {
        for (const auto& a : peer.allowedIps)
            addUnique(plan.viaTunnel, a);
    }
    // The network of an address goes by this table like the peers' networks do, not by a
    // connected route in the main table that would win over every routing choice.
    for (const auto& a : setup.addresses) {
        if (a != a.host())
            addUnique(plan.viaTunnel, a.network());
    }
    if (settings.mode == RoutingMode::all)
        return plan;
    plan.direct = listed(settings, resolved);
    if (settings.sets.contains(QStringLiteral("lan"))) {
        for (const IpPrefix& range : lanPrefixes())
            addUnique(plan.direct, range);
    }
    return plan;
}

} // namespace kavro
