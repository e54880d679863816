/*
 * Turns kernel routing announcements and logind's sleep signal into two Qt signals. A netlink
 * socket bound to multicast groups wakes a notifier on the event loop, drain() empties the socket
 * and looks at who caused each message, and a single-shot timer emits changed() once foreign ones
 * stop coming. The sleep half passes on the wake-up and ignores the going to sleep.
 */
#include "system_watch.h"

#include <QDBusConnection>
#include <QSocketNotifier>

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <vector>

namespace kavro {

namespace {

// Group numbers count from 1 and mask bits from 0: group 5 becomes 1 << 4 = 16.
constexpr unsigned groupBit(unsigned group) {
    return 1u << (group - 1);
}

} // namespace

RouteWatch::RouteWatch(unsigned ownPort, int settleMs, QObject* parent)
    : QObject(parent), _ownPort(ownPort) {
    _settle.setSingleShot(true);
    _settle.setInterval(settleMs);
    connect(&_settle, &QTimer::timeout, this, &RouteWatch::changed);
    // Non-blocking, because drain() reads until nothing is left and has to return from that last
    // read.
    _nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (!_nl)
        return;
    const unsigned groups = groupBit(RTNLGRP_LINK) | groupBit(RTNLGRP_IPV4_IFADDR) |
                            groupBit(RTNLGRP_IPV6_IFADDR) | groupBit(RTNLGRP_IPV4_ROUTE) |
                            groupBit(RTNLGRP_IPV6_ROUTE) | groupBit(RTNLGRP_IPV4_RULE) |
                            groupBit(RTNLGRP_IPV6_RULE);
    if (mnl_socket_bind(_nl, groups, MNL_SOCKET_AUTOPID) < 0) {
        mnl_socket_close(_nl);
        _nl = nullptr;
        return;
    }
    _notifier = new QSocketNotifier(mnl_socket_get_fd(_nl), QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &RouteWatch::drain);
}

RouteWatch::~RouteWatch() {
    // The notifier goes before the descriptor it watches is closed.
    delete _notifier;
    if (_nl)
        mnl_socket_close(_nl);
}

void RouteWatch::drain() {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    bool foreign = false;
    while (true) {
        const ssize_t n = mnl_socket_recvfrom(_nl, buf.data(), buf.size());
        if (n < 0) {
            // ENOBUFS: announcements were lost, so anything may have changed.
            foreign |= errno == ENOBUFS;
            break;
        }
        int left = static_cast<int>(n);
        for (auto* msg = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(msg, left);
             msg = mnl_nlmsg_next(msg, &left)) {
            if (msg->nlmsg_pid != _ownPort)
                foreign = true;
        }
    }
    // Starting a running timer begins its interval again: with 300 ms, messages at 0, 100 and 250
    // ms give one signal at 550 ms.
    if (foreign)
        _settle.start();
}

SleepWatch::SleepWatch(QObject* parent) : QObject(parent) {
    // Naming the service makes the bus deliver only what its current owner emits.
    QDBusConnection::systemBus().connect(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
        SLOT(onPrepareForSleep(bool)));
}

void SleepWatch::onPrepareForSleep(bool sleeping) {
    if (!sleeping)
        emit resumed();
}

} // namespace kavro
