#pragma once

#include "tunnel/models.h"
#include "wg_setup.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

// The split-tunnel rules, in one place: what a rule is, the routes a choice gives, and the
// answer to "how will this host go" read off those same routes. What the user is told and what
// the tunnel's table holds cannot drift apart.

namespace kavro {

enum class RuleKind { hostName, wildcard, address, subnet };

// The kind of a routing rule, or absent when it is none of: a host name, "*." and a host
// name, an IPv4/IPv6 address, an IPv4/IPv6 subnet with a prefix in range.
std::optional<RuleKind> ruleKind(const QString& rule);

bool isHostName(const QString& text);
// A literal address: dotted IPv4 with four parts, or IPv6 without a scope.
bool isIpAddress(const QString& text);

// The home network preset ("lan"): private, link-local and unique-local ranges.
std::vector<IpPrefix> lanPrefixes();

// The host names the routes depend on (a wildcard rule stands for its base name), resolved
// when the routing is applied and again while the tunnel is up.
QStringList siteNames(const RoutingSettings& settings);

// The networks a configuration sends into the tunnel: its peers' allowed networks and the
// networks of its own addresses.
std::vector<IpPrefix> tunnelNetworks(const WgSetup& setup);
// What a configuration usually sends: everything.
std::vector<IpPrefix> wholeInternet();

// One route of the tunnel's own table: into the tunnel, or thrown back to the normal tables
// (it goes directly). `rule` is the rule it comes from ("set:lan" for the preset), empty for
// the configuration's own networks.
struct PlannedRoute {
    IpPrefix prefix;
    bool viaTunnel = true;
    QString rule;
    bool operator==(const PlannedRoute&) const = default;
};

struct RoutePlan {
    RoutingMode mode = RoutingMode::all;
    std::vector<PlannedRoute> routes; // one per network
    QStringList nameRules;            // site and wildcard rules, in the user's order

    std::vector<IpPrefix> viaTunnel() const { return networks(true); }
    std::vector<IpPrefix> direct() const { return networks(false); }

private:
    std::vector<IpPrefix> networks(bool viaTunnel) const;
};

// `resolved` maps each site name to its addresses. A network listed both ways goes directly:
// a listed exception wins over the configuration's own choice.
RoutePlan planRoutes(const std::vector<IpPrefix>& tunnelNetworks, const RoutingSettings& settings,
                     const QMap<QString, QStringList>& resolved);

struct Verdict {
    bool viaTunnel = true;
    std::optional<QString> rule; // the rule that decided; "set:lan" for the home network preset
    QStringList ips;
};

// How traffic to `host` goes under `plan`. `ips` are the host's addresses (the host itself when
// it is an address); the first one decides, as a connection would go to it first. A host name
// matches a site rule equal to it, and "*.x" matches x and every name below x. An address goes
// as the kernel sends it: the longest matching network of the plan, and directly when none
// matches; `ownRoutes` are the machine's own routes that win over the tunnel's table (the local
// network it sits in, its own addresses).
Verdict explain(const RoutePlan& plan, const QString& host, const QStringList& ips,
                const std::vector<IpPrefix>& ownRoutes = {});

// Addresses of a host name through the system resolver (blocking); empty when unresolvable.
QStringList resolveHost(const QString& host);

} // namespace kavro
