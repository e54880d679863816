#include "netlink_route.h"

// <net/if.h> first: <linux/if.h> would define the same flags again.
#include <net/if.h>

#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <time.h>

namespace kavro {

namespace {

struct Buffer {
    std::vector<char> bytes = std::vector<char>(MNL_SOCKET_BUFFER_SIZE);
    char* data() { return bytes.data(); }
};

int familyOf(const IpPrefix& p) {
    return p.isV4() ? AF_INET : AF_INET6;
}

[[noreturn]] void fail(const char* what, int err) {
    throw NetlinkError(std::string(what) + ": " + std::strerror(err), err);
}

// The value of a 32-bit attribute after a header of `headerSize`, if present.
std::optional<std::uint32_t> u32Attr(const nlmsghdr* msg, size_t headerSize, std::uint16_t type) {
    const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(msg));
    auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(msg, headerSize));
    while (mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr)))) {
        if (mnl_attr_get_type(attr) == type && mnl_attr_get_payload_len(attr) >= 4)
            return mnl_attr_get_u32(attr);
        attr = mnl_attr_next(attr);
    }
    return std::nullopt;
}

std::uint32_t tableOfRoute(const nlmsghdr* msg) {
    const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(msg));
    return u32Attr(msg, sizeof(rtmsg), RTA_TABLE).value_or(rtm->rtm_table);
}

// The destination of a route message, with its prefix length.
std::optional<IpPrefix> destinationOf(const nlmsghdr* msg) {
    const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(msg));
    IpPrefix p;
    p.family = rtm->rtm_family == AF_INET ? 4 : 6;
    p.prefix = rtm->rtm_dst_len;
    if (rtm->rtm_dst_len == 0)
        return p;
    const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(msg));
    auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(msg, sizeof(rtmsg)));
    while (mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr)))) {
        if (mnl_attr_get_type(attr) == RTA_DST &&
            mnl_attr_get_payload_len(attr) == static_cast<std::uint16_t>(p.addressLength())) {
            std::memcpy(p.bytes.data(), mnl_attr_get_payload(attr),
                        static_cast<size_t>(p.addressLength()));
            return p;
        }
        attr = mnl_attr_next(attr);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> priorityOfRule(const nlmsghdr* msg) {
    return u32Attr(msg, sizeof(fib_rule_hdr), FRA_PRIORITY);
}

} // namespace

Netlink::Netlink() {
    _nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (!_nl)
        fail("netlink socket", errno);
    if (mnl_socket_bind(_nl, 0, MNL_SOCKET_AUTOPID) < 0) {
        int err = errno;
        mnl_socket_close(_nl);
        fail("netlink bind", err);
    }
    _portId = mnl_socket_get_portid(_nl);
    _seq = static_cast<unsigned>(::time(nullptr));
}

Netlink::~Netlink() {
    mnl_socket_close(_nl);
}

int Netlink::linkIndex(const QString& name) {
    return static_cast<int>(::if_nametoindex(name.toLatin1().constData()));
}

void Netlink::request(nlmsghdr* msg, const char* what) {
    msg->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
    msg->nlmsg_seq = ++_seq;
    if (mnl_socket_sendto(_nl, msg, msg->nlmsg_len) < 0)
        fail(what, errno);
    Buffer buf;
    while (true) {
        ssize_t n = mnl_socket_recvfrom(_nl, buf.data(), buf.bytes.size());
        if (n < 0)
            fail(what, errno);
        int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), msg->nlmsg_seq, _portId, nullptr,
                            nullptr);
        if (rc == MNL_CB_ERROR)
            fail(what, errno);
        if (rc == MNL_CB_STOP)
            return;
    }
}

std::vector<std::vector<char>> Netlink::dump(nlmsghdr* msg) {
    msg->nlmsg_flags |= NLM_F_REQUEST | NLM_F_DUMP;
    msg->nlmsg_seq = ++_seq;
    if (mnl_socket_sendto(_nl, msg, msg->nlmsg_len) < 0)
        fail("netlink dump", errno);
    std::vector<std::vector<char>> out;
    auto collect = [](const nlmsghdr* m, void* data) {
        auto* list = static_cast<std::vector<std::vector<char>>*>(data);
        const char* p = reinterpret_cast<const char*>(m);
        list->emplace_back(p, p + m->nlmsg_len);
        return MNL_CB_OK;
    };
    Buffer buf;
    while (true) {
        ssize_t n = mnl_socket_recvfrom(_nl, buf.data(), buf.bytes.size());
        if (n < 0)
            fail("netlink dump", errno);
        int rc =
            mnl_cb_run(buf.data(), static_cast<size_t>(n), msg->nlmsg_seq, _portId, collect, &out);
        if (rc == MNL_CB_ERROR)
            fail("netlink dump", errno);
        if (rc == MNL_CB_STOP)
            return out;
    }
}

std::optional<RouteMatch> Netlink::routeTo(const IpPrefix& address) {
    Buffer buf;
    nlmsghdr* msg = mnl_nlmsg_put_header(buf.data());
    msg->nlmsg_type = RTM_GETROUTE;
    msg->nlmsg_flags = NLM_F_REQUEST;
    msg->nlmsg_seq = ++_seq;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(msg, sizeof(rtmsg)));
    rtm->rtm_family = static_cast<unsigned char>(familyOf(address));
    rtm->rtm_dst_len = static_cast<unsigned char>(address.addressLength() * 8);
    rtm->rtm_flags = RTM_F_FIB_MATCH; // the route as stored, with its own prefix length
    mnl_attr_put(msg, RTA_DST, static_cast<size_t>(address.addressLength()), address.bytes.data());
    if (mnl_socket_sendto(_nl, msg, msg->nlmsg_len) < 0)
        fail("route lookup", errno);
    Buffer reply;
    while (true) {
        const ssize_t n = mnl_socket_recvfrom(_nl, reply.data(), reply.bytes.size());
        if (n < 0)
            fail("route lookup", errno);
        auto* m = reinterpret_cast<const nlmsghdr*>(reply.data());
        if (!mnl_nlmsg_ok(m, static_cast<int>(n)) || m->nlmsg_seq != msg->nlmsg_seq)
            continue; // an answer to something earlier
        if (m->nlmsg_type == NLMSG_ERROR) {
            const auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(m));
            if (e->error == -ENETUNREACH || e->error == -EHOSTUNREACH)
                return std::nullopt;
            fail("route lookup", -e->error);
        }
        if (m->nlmsg_type != RTM_NEWROUTE)
            continue;
        const auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
        RouteMatch match;
        match.prefix = r->rtm_dst_len;
        match.local = r->rtm_type == RTN_LOCAL;
        match.oif = static_cast<int>(u32Attr(m, sizeof(rtmsg), RTA_OIF).value_or(0));
        return match;
    }
}

void Netlink::setLinkUp(int index, int mtu) {
    Buffer buf;
    nlmsghdr* msg = mnl_nlmsg_put_header(buf.data());
    msg->nlmsg_type = RTM_NEWLINK;
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(msg, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = index;
    ifi->ifi_flags = IFF_UP;
    ifi->ifi_change = IFF_UP;
    mnl_attr_put_u32(msg, IFLA_MTU, static_cast<std::uint32_t>(mtu));
    request(msg, "link up");
}

void Netlink::deleteLink(int index) {
    Buffer buf;
    nlmsghdr* msg = mnl_nlmsg_put_header(buf.data());
    msg->nlmsg_type = RTM_DELLINK;
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(msg, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = index;
    request(msg, "link delete");
}

void Netlink::addAddress(int index, const IpPrefix& address) {
    Buffer buf;
    nlmsghdr* msg = mnl_nlmsg_put_header(buf.data());
    msg->nlmsg_type = RTM_NEWADDR;
    msg->nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(msg, sizeof(ifaddrmsg)));
    ifa->ifa_family = static_cast<unsigned char>(familyOf(address));
    ifa->ifa_prefixlen = static_cast<unsigned char>(address.prefix);
    ifa->ifa_scope = RT_SCOPE_UNIVERSE;
    ifa->ifa_index = static_cast<unsigned>(index);
    // A point-to-point tunnel has no neighbours to detect duplicates with.
    ifa->ifa_flags = address.isV4() ? 0 : IFA_F_NODAD;
    const auto len = static_cast<size_t>(address.addressLength());
    mnl_attr_put(msg, IFA_LOCAL, len, address.bytes.data());
    mnl_attr_put(msg, IFA_ADDRESS, len, address.bytes.data());
    request(msg, "address add");
}

void Netlink::addRoute(const IpPrefix& dst, std::uint32_t table, int oif) {
    Buffer buf;
    nlmsghdr* msg = mnl_nlmsg_put_header(buf.data());
    msg->nlmsg_type = RTM_NEWROUTE;
    msg->nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(msg, sizeof(rtmsg)));
    rtm->rtm_family = static_cast<unsigned char>(familyOf(dst));
    rtm->rtm_dst_len = static_cast<unsigned char>(dst.prefix);
    rtm->rtm_table = RT_TABLE_UNSPEC;
    rtm->rtm_protocol = RTPROT_STATIC;
    rtm->rtm_scope = oif ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    rtm->rtm_type = oif ? RTN_UNICAST : RTN_THROW;
    IpPrefix net = dst.network();
    mnl_attr_put(msg, RTA_DST, static_cast<size_t>(net.addressLength()), net.bytes.data());
    mnl_attr_put_u32(msg, RTA_TABLE, table);
    if (oif)
        mnl_attr_put_u32(msg, RTA_OIF, static_cast<std::uint32_t>(oif));
    request(msg, "route add");
}

void Netlink::deleteRoute(const IpPrefix& dst, std::uint32_t table) {
    Buffer buf;
    nlmsghdr* msg = mnl_nlmsg_put_header(buf.data());
    msg->nlmsg_type = RTM_DELROUTE;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(msg, sizeof(rtmsg)));
    rtm->rtm_family = static_cast<unsigned char>(familyOf(dst));
    rtm->rtm_dst_len = static_cast<unsigned char>(dst.prefix);
    rtm->rtm_table = RT_TABLE_UNSPEC;
    rtm->rtm_scope = RT_SCOPE_NOWHERE; // any scope
    IpPrefix net = dst.network();
    mnl_attr_put(msg, RTA_DST, static_cast<size_t>(net.addressLength()), net.bytes.data());
    mnl_attr_put_u32(msg, RTA_TABLE, table);
    request(msg, "route delete");
}

void Netlink::addRule(int family, const RuleSpec& rule) {
    Buffer buf;
    nlmsghdr* msg = mnl_nlmsg_put_header(buf.data());
    msg->nlmsg_type = RTM_NEWRULE;
    msg->nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
    auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(msg, sizeof(fib_rule_hdr)));
    frh->family = static_cast<unsigned char>(family);
    frh->action = FR_ACT_TO_TBL;
    frh->table = static_cast<unsigned char>(rule.table < 256 ? rule.table : RT_TABLE_UNSPEC);
    frh->flags = rule.invert ? FIB_RULE_INVERT : 0;
    mnl_attr_put_u32(msg, FRA_PRIORITY, rule.priority);
    mnl_attr_put_u32(msg, FRA_TABLE, rule.table);
    if (rule.fwmark) {
        mnl_attr_put_u32(msg, FRA_FWMARK, *rule.fwmark);
        mnl_attr_put_u32(msg, FRA_FWMASK, 0xffffffffu);
    }
    if (rule.suppressPrefix)
        mnl_attr_put_u32(msg, FRA_SUPPRESS_PREFIXLEN, *rule.suppressPrefix);
    request(msg, "rule add");
}

int Netlink::deleteEach(std::vector<std::vector<char>>& messages, std::uint16_t deleteType,
                        const std::function<bool(const nlmsghdr*)>& wanted) {
    int removed = 0;
    for (auto& raw : messages) {
        auto* msg = reinterpret_cast<nlmsghdr*>(raw.data());
        if (!wanted(msg))
            continue;
        // The dumped message names the object exactly; sent back as a delete it removes it.
        msg->nlmsg_type = deleteType;
        msg->nlmsg_flags = 0;
        try {
            request(msg, "delete");
            ++removed;
        } catch (const NetlinkError&) {
            // Already gone (removed with its link): nothing left to do.
        }
    }
    return removed;
}

int Netlink::deleteRules(int family, std::uint32_t firstPriority, std::uint32_t lastPriority) {
    Buffer buf;
    nlmsghdr* msg = mnl_nlmsg_put_header(buf.data());
    msg->nlmsg_type = RTM_GETRULE;
    auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(msg, sizeof(fib_rule_hdr)));
    frh->family = static_cast<unsigned char>(family);
    auto rules = dump(msg);
    return deleteEach(rules, RTM_DELRULE, [&](const nlmsghdr* m) {
        auto prio = priorityOfRule(m);
        return prio && *prio >= firstPriority && *prio <= lastPriority;
    });
}

int Netlink::flushTable(int family, std::uint32_t table) {
    Buffer buf;
    nlmsghdr* msg = mnl_nlmsg_put_header(buf.data());
    msg->nlmsg_type = RTM_GETROUTE;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(msg, sizeof(rtmsg)));
    rtm->rtm_family = static_cast<unsigned char>(family);
    auto routes = dump(msg);
    return deleteEach(routes, RTM_DELROUTE,
                      [table](const nlmsghdr* m) { return tableOfRoute(m) == table; });
}

std::vector<IpPrefix> Netlink::specificRoutes(int skipOif) {
    std::vector<IpPrefix> out;
    for (int family : {AF_INET, AF_INET6}) {
        Buffer buf;
        nlmsghdr* msg = mnl_nlmsg_put_header(buf.data());
        msg->nlmsg_type = RTM_GETROUTE;
        auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(msg, sizeof(rtmsg)));
        rtm->rtm_family = static_cast<unsigned char>(family);
        for (const auto& copy : dump(msg)) {
            const auto* m = reinterpret_cast<const nlmsghdr*>(copy.data());
            const auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
            const std::uint32_t table = tableOfRoute(m);
            const int oif = static_cast<int>(u32Attr(m, sizeof(rtmsg), RTA_OIF).value_or(0));
            const bool wins =
                (table == RT_TABLE_MAIN && r->rtm_dst_len > 0 && (!skipOif || oif != skipOif)) ||
                (table == RT_TABLE_LOCAL && r->rtm_type == RTN_LOCAL);
            if (!wins)
                continue;
            if (auto p = destinationOf(m))
                out.push_back(*p);
        }
    }
    return out;
}

} // namespace kavro
