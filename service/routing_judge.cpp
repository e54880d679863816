/*
 * Decides from a host's name and addresses whether its traffic goes through the tunnel, without
 * reading any routing table. `judge` normalises the host and asks `matchingRule` for the first
 * listed rule that fits, by name or by address; the mode then turns a hit into inside or outside.
 * The addresses come from the caller, and `resolveHost` can supply them. Rules are parsed from
 * text on each call, and nothing but compiled patterns is kept between calls.
 */
#include "routing_judge.h"

#include <QHostAddress>
#include <QRegularExpression>

#include <netdb.h>
#include <sys/socket.h>

namespace kavro {

namespace {

const QRegularExpression& ipv4Re() {
    static const QRegularExpression re(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}$"));
    return re;
}

// Parses a literal address; dotted IPv4 must have four parts (no "10.1" shorthand) and no
// scope suffix is taken.
std::optional<QHostAddress> parseAddress(const QString& text) {
    if (text.contains(QLatin1Char('%')))
        return std::nullopt;
    QHostAddress a;
    if (!a.setAddress(text))
        return std::nullopt;
    if (a.protocol() == QAbstractSocket::IPv4Protocol && !ipv4Re().match(text).hasMatch())
        return std::nullopt;
    if (a.protocol() == QAbstractSocket::IPv6Protocol && !text.contains(QLatin1Char(':')))
        return std::nullopt;
    return a;
}

struct Subnet {
    QHostAddress network;
    int prefix = 0;
};

std::optional<Subnet> parseSubnet(const QString& text) {
    int slash = text.indexOf(QLatin1Char('/'));
    if (slash <= 0)
        return std::nullopt;
    auto address = parseAddress(text.left(slash));
    QString prefixText = text.mid(slash + 1);
    static const QRegularExpression digits(QStringLiteral("^\\d{1,3}$"));
    if (!address || !digits.match(prefixText).hasMatch())
        return std::nullopt;
    int prefix = prefixText.toInt();
    int max = address->protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128;
    if (prefix > max)
        return std::nullopt;
    return Subnet{*address, prefix};
}

// "Example.COM." becomes "example.com"; one closing dot is removed. `nameMatches` lowers the rule
// but not the host, so a host must pass through here first.
QString normalHost(const QString& host) {
    QString h = host.trimmed().toLower();
    if (h.endsWith(QLatin1Char('.')))
        h.chop(1);
    return h;
}

bool nameMatches(const QString& host, const QString& rule) {
    QString r = rule.toLower();
    if (r.startsWith(QLatin1String("*."))) {
        QString base = r.mid(2);
        // The added dot keeps the match on a label boundary: "*.example.com" takes "a.example.com"
        // but not "badexample.com".
        return host == base || host.endsWith(QLatin1Char('.') + base);
    }
    return host == r;
}

bool addressMatches(const QStringList& ips, const QString& rule) {
    auto subnet = parseSubnet(rule);
    auto single = subnet ? std::nullopt : parseAddress(rule);
    for (const auto& ip : ips) {
        auto a = parseAddress(ip);
        if (!a)
            continue;
        if (subnet && a->isInSubnet(subnet->network, subnet->prefix))
            return true;
        if (single && a->isEqual(*single))
            return true;
    }
    return false;
}

bool isLan(const QStringList& ips) {
    static const char* const ranges[] = {"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",
                                         "169.254.0.0/16", "fc00::/7",      "fe80::/10"};
    for (const char* range : ranges) {
        if (addressMatches(ips, QString::fromLatin1(range)))
            return true;
    }
    return false;
}

// Walks the rules in listed order and returns the first hit as it was written, so a broad rule
// listed early is reported ahead of a narrower one after it. Rules of no known kind are passed
// over. Name rules are skipped when the host is an address, while address and subnet rules are
// tried against `ips` in both cases.
std::optional<QString> matchingRule(const QStringList& rules, const QString& host, bool hostIsName,
                                    const QStringList& ips) {
    for (const auto& rule : rules) {
        auto kind = ruleKind(rule);
        if (!kind)
            continue;
        bool named = *kind == RuleKind::hostName || *kind == RuleKind::wildcard;
        if (named ? hostIsName && nameMatches(host, rule) : addressMatches(ips, rule))
            return rule;
    }
    return std::nullopt;
}

} // namespace

bool isHostName(const QString& text) {
    if (text.isEmpty() || text.size() > 253)
        return false;
    // One to 63 characters, with hyphens allowed inside but not at either end. An empty label
    // fails, which turns down "a..b" and a name with a trailing dot.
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
    return parseAddress(text).has_value();
}

std::optional<RuleKind> ruleKind(const QString& rule) {
    if (rule.startsWith(QLatin1String("*.")))
        return isHostName(rule.mid(2)) ? std::optional(RuleKind::wildcard) : std::nullopt;
    if (rule.contains(QLatin1Char('/')))
        return parseSubnet(rule) ? std::optional(RuleKind::subnet) : std::nullopt;
    if (isIpAddress(rule))
        return RuleKind::address;
    if (isHostName(rule))
        return RuleKind::hostName;
    return std::nullopt;
}

Verdict judge(const RoutingSettings& settings, const QString& host, const QStringList& ips) {
    Verdict v;
    v.ips = ips;
    QString h = normalHost(host);
    bool hostIsName = !isIpAddress(h);
    switch (settings.mode) {
    case RoutingMode::all:
        v.viaTunnel = true;
        return v;
    case RoutingMode::only:
        // With no addresses given, just the name rules can match, so an unresolved host that none
        // of them covers stays outside the tunnel.
        v.rule = matchingRule(settings.rules, h, hostIsName, ips);
        v.viaTunnel = v.rule.has_value();
        return v;
    case RoutingMode::except:
        v.rule = matchingRule(settings.rules, h, hostIsName, ips);
        if (!v.rule && settings.sets.contains(QStringLiteral("lan")) && isLan(ips))
            v.rule = QStringLiteral("set:lan");
        v.viaTunnel = !v.rule.has_value();
        return v;
    }
    return v;
}

QStringList resolveHost(const QString& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for one socket type keeps getaddrinfo from listing an address once per type. The
    // check in the loop drops remaining repeats and keeps the resolver's order.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    QStringList out;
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
