#pragma once

#include "tunnel/models.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace kavro {

enum class RuleKind { hostName, wildcard, address, subnet };

// The kind of a routing rule, or absent when it is none of: a host name, "*." and a host
// name, an IPv4/IPv6 address, an IPv4/IPv6 subnet with a prefix in range.
std::optional<RuleKind> ruleKind(const QString& rule);

bool isHostName(const QString& text);
bool isIpAddress(const QString& text);

struct Verdict {
    bool viaTunnel = true;
    std::optional<QString> rule; // the rule that decided; "set:lan" for the home network preset
    QStringList ips;
};

// How traffic to `host` goes under `settings`. `ips` are the host's addresses (the host itself
// when it is an address). A host name matches a rule equal to it, and "*.x" matches x and
// every name below x; address and subnet rules match any of the ips.
Verdict judge(const RoutingSettings& settings, const QString& host, const QStringList& ips);

// Addresses of a host name through the system resolver (blocking); empty when unresolvable.
QStringList resolveHost(const QString& host);

} // namespace kavro
