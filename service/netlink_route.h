#pragma once

#include "wg_setup.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct mnl_socket;
struct nlmsghdr;

namespace kavro {

class NetlinkError : public std::runtime_error {
public:
    explicit NetlinkError(const std::string& what, int error = 0)
        : std::runtime_error(what), error(error) {}
    int error; // the kernel's errno, 0 when none
};

// A policy rule: at `priority`, look up `table` (optionally only for packets whose mark is,
// or with `invert` is not, `fwmark`); `suppressPrefix` ignores routes of that prefix length
// or shorter.
struct RuleSpec {
    std::uint32_t priority = 0;
    std::uint32_t table = 0;
    std::optional<std::uint32_t> fwmark;
    bool invert = false;
    std::optional<std::uint32_t> suppressPrefix;
};

// The route the kernel picks for unmarked traffic to an address.
struct RouteMatch {
    int oif = 0;        // the link it leaves through (0 for a throw or unreachable route)
    int prefix = 0;     // the matched route's prefix length (0: a default route)
    bool local = false; // the address is this machine's own
};

// Links, addresses, routes and rules through the kernel's routing socket (libmnl). Every
// call throws NetlinkError with the kernel's reason when it refuses.
class Netlink {
public:
    Netlink();
    ~Netlink();
    Netlink(const Netlink&) = delete;
    Netlink& operator=(const Netlink&) = delete;

    static int linkIndex(const QString& name); // 0 when there is no such link
    // The kernel tags what it announces of our changes with this.
    unsigned portId() const { return _portId; }

    void setLinkUp(int index, int mtu);
    void deleteLink(int index);
    void addAddress(int index, const IpPrefix& address);
    // A route in `table`: through link `oif`, or a throw route (lookup goes on to the next
    // rule) when `oif` is 0.
    void addRoute(const IpPrefix& dst, std::uint32_t table, int oif);
    void deleteRoute(const IpPrefix& dst, std::uint32_t table);
    void addRule(int family, const RuleSpec& rule);
    // Nothing when no route leads there.
    std::optional<RouteMatch> routeTo(const IpPrefix& address);
    // Routes that win over a table consulted after the main one with suppress_prefixlength 0:
    // the main table's routes other than default ones (those through link `skipOif` left out),
    // and this machine's own addresses.
    std::vector<IpPrefix> specificRoutes(int skipOif);
    // Remove what matches; each gives how many it removed.
    int deleteRules(int family, std::uint32_t firstPriority, std::uint32_t lastPriority);
    int flushTable(int family, std::uint32_t table);

private:
    void request(nlmsghdr* msg, const char* what);
    // Every message of a dump, as raw copies.
    std::vector<std::vector<char>> dump(nlmsghdr* msg);
    int deleteEach(std::vector<std::vector<char>>& messages, std::uint16_t deleteType,
                   const std::function<bool(const nlmsghdr*)>& wanted);

    mnl_socket* _nl = nullptr;
    unsigned _portId = 0;
    unsigned _seq = 0;
};

} // namespace kavro
