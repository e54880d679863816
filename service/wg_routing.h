#pragma once

#include "tunnel/models.h"
#include "wg_setup.h"

#include <QMap>
#include <QStringList>
#include <vector>

namespace kavro {

// What the tunnel's own routing table holds: networks sent into the tunnel, and networks
// thrown back to the normal tables (they go directly).
struct RoutePlan {
    std::vector<IpPrefix> viaTunnel;
    std::vector<IpPrefix> direct;
    bool operator==(const RoutePlan&) const = default;
};

// The home network preset ("lan"): private, link-local and unique-local ranges.
std::vector<IpPrefix> lanPrefixes();

// The host names the plan depends on (a wildcard rule stands for its base name), resolved
// when the routing is applied and again while the tunnel is up.
QStringList siteNames(const RoutingSettings& settings);

// `resolved` maps each site name to its addresses.
RoutePlan planRoutes(const WgSetup& setup, const RoutingSettings& settings,
                     const QMap<QString, QStringList>& resolved);

} // namespace kavro
