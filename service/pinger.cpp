#include "pinger.h"

#include "background.h"

#include <QPointer>
#include <QRegularExpression>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace kavro {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeader = 8;
constexpr std::size_t kTokenSize = 16;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

std::uint16_t checksum(const unsigned char* data, std::size_t len) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (len % 2)
        sum += static_cast<std::uint32_t>(data[len - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// An unprivileged ICMP datagram socket when the system allows it, else a raw one (root).
int openIcmp(int family, bool* raw) {
    int proto = family == AF_INET ? int(IPPROTO_ICMP) : int(IPPROTO_ICMPV6);
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, proto);
    *raw = false;
    if (fd < 0) {
        fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, proto);
        *raw = true;
    }
    return fd;
}

bool resolve(const std::string& host, sockaddr_storage* out, socklen_t* outLen) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return false;
    std::memcpy(out, res->ai_addr, res->ai_addrlen);
    *outLen = res->ai_addrlen;
    ::freeaddrinfo(res);
    return true;
}

} // namespace

QString endpointHost(const QString& endpoint) {
    static const QRegularExpression re(QStringLiteral("^\\[([^\\]]+)\\]:\\d+$|^([^:\\s]+):\\d+$"));
    auto m = re.match(endpoint.trimmed());
    if (!m.hasMatch())
        return {};
    return m.captured(1).isEmpty() ? m.captured(2) : m.captured(1);
}

std::optional<double> pingHost(const std::string& host, int timeoutMs) {
    sockaddr_storage addr{};
    socklen_t addrLen = 0;
    if (host.empty() || !resolve(host, &addr, &addrLen))
        return std::nullopt;
    const int family = addr.ss_family;
    bool raw = false;
    Fd sock{openIcmp(family, &raw)};
    if (sock.fd < 0)
        return std::nullopt;

    std::random_device rd;
    std::mt19937 rng(rd());
    const auto ident = static_cast<std::uint16_t>(rng());
    const auto seq = static_cast<std::uint16_t>(rng());
    unsigned char packet[kHeader + kTokenSize] = {};
    packet[0] = family == AF_INET ? ICMP_ECHO : ICMP6_ECHO_REQUEST;
    packet[4] = static_cast<unsigned char>(ident >> 8);
    packet[5] = static_cast<unsigned char>(ident & 0xff);
    packet[6] = static_cast<unsigned char>(seq >> 8);
    packet[7] = static_cast<unsigned char>(seq & 0xff);
    for (std::size_t i = 0; i < kTokenSize; ++i)
        packet[kHeader + i] = static_cast<unsigned char>(rng());
    if (family == AF_INET) { // the kernel fills the ICMPv6 checksum itself
        std::uint16_t sum = checksum(packet, sizeof packet);
        packet[2] = static_cast<unsigned char>(sum >> 8);
        packet[3] = static_cast<unsigned char>(sum & 0xff);
    }

    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    if (::sendto(sock.fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&addr), addrLen) <
        0)
        return std::nullopt;

    const unsigned char replyType = family == AF_INET ? ICMP_ECHOREPLY : ICMP6_ECHO_REPLY;
    unsigned char buf[2048];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{sock.fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return std::nullopt;
        ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
        if (n < 0)
            continue;
        const unsigned char* icmp = buf;
        std::size_t len = static_cast<std::size_t>(n);
        // Raw IPv4 sockets deliver the IP header too; raw ICMPv6 and datagram sockets do not.
        if (raw && family == AF_INET) {
            if (len < 20)
                continue;
            std::size_t ihl = static_cast<std::size_t>(buf[0] & 0x0f) * 4;
            if (len < ihl)
                continue;
            icmp += ihl;
            len -= ihl;
        }
        if (len < sizeof packet || icmp[0] != replyType)
            continue;
        // Datagram sockets rewrite the identifier; the sequence and the random token match.
        if (raw && (icmp[4] != packet[4] || icmp[5] != packet[5]))
            continue;
        if (icmp[6] != packet[6] || icmp[7] != packet[7] ||
            std::memcmp(icmp + kHeader, packet + kHeader, kTokenSize) != 0)
            continue;
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
}

double roundMs(double ms) {
    return std::round(ms * 100) / 100;
}

struct PingQueue::Batch {
    Results results;
    std::size_t left = 0;
    QPointer<QObject> requester;
    bool watched = false; // a requester was named: once it is gone, nobody waits
    std::function<void(Results)> done;
    bool wanted() const { return !watched || requester; }
};

PingQueue::PingQueue(Bounds bounds, QObject* parent) : QObject(parent), _bounds(bounds) {
    _pool.setMaxThreadCount(_bounds.workers);
    _clock.start();
    _later.setSingleShot(true);
    connect(&_later, &QTimer::timeout, this, &PingQueue::pump);
}

PingQueue::~PingQueue() {
    _accounts.clear();
    _pool.clear();
    _pool.waitForDone();
}

void PingQueue::settle(const std::shared_ptr<Batch>& batch) {
    if (--batch->left == 0 && batch->wanted())
        batch->done(std::move(batch->results));
}

void PingQueue::answer(const Waiter& waiter, std::optional<double> ms) {
    waiter.batch->results[waiter.index] = ms;
    settle(waiter.batch);
}

void PingQueue::pingAll(uid_t account, const std::vector<std::string>& hosts,
                        const QPointer<QObject>& requester, std::function<void(Results)> done) {
    auto batch = std::make_shared<Batch>();
    batch->results.resize(hosts.size());
    batch->left = hosts.size() + 1; // one more until every host is placed
    batch->requester = requester;
    batch->watched = !requester.isNull();
    batch->done = std::move(done);
    const qint64 now = _clock.elapsed();
    Account& mine = _accounts[account];
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const std::string& host = hosts[i];
        const Waiter waiter{batch, i};
        if (host.empty()) {
            answer(waiter, std::nullopt);
            continue;
        }
        if (auto r = _recent.find(host); r != _recent.end()) {
            if (now - r->second.first < _bounds.reuseMs) {
                answer(waiter, r->second.second);
                continue;
            }
            _recent.erase(r);
        }
        if (auto p = _probes.find(host); p != _probes.end()) {
            p->second.waiters.push_back(waiter);
            continue;
        }
        if (mine.pending >= _bounds.perAccount || _queued >= _bounds.total) {
            answer(waiter, std::nullopt); // past the bounds: no answer rather than a long wait
            continue;
        }
        _probes[host] = Probe{{waiter}, account};
        mine.hosts.push_back(host);
        ++mine.pending;
        ++_queued;
    }
    // The extra count goes after this call returns: when nothing had to wait, the answer still
    // comes later, as every other answer does.
    QMetaObject::invokeMethod(
        this, [this, batch] { settle(batch); }, Qt::QueuedConnection);
    pump();
}

bool PingQueue::takeToken(Account& account, qint64 now) {
    if (account.refilledAt == 0) {
        account.tokens = _bounds.burst;
        account.refilledAt = now;
    }
    account.tokens = std::min<double>(
        _bounds.burst, account.tokens + (now - account.refilledAt) * _bounds.perSecond / 1000.0);
    account.refilledAt = now;
    if (account.tokens < 1)
        return false;
    account.tokens -= 1;
    return true;
}

void PingQueue::pump() {
    qint64 soonest = -1;
    while (_running < _bounds.workers && _queued > 0) {
        // The next account in turn with a host waiting and a token to spend.
        const qint64 now = _clock.elapsed();
        auto it = _accounts.lower_bound(_nextTurn);
        Account* chosen = nullptr;
        uid_t chosenUid = 0;
        for (std::size_t n = 0; n < _accounts.size(); ++n, ++it) {
            if (it == _accounts.end())
                it = _accounts.begin();
            Account& a = it->second;
            if (a.hosts.empty())
                continue;
            if (takeToken(a, now)) {
                chosen = &a;
                chosenUid = it->first;
                break;
            }
            const auto wait = static_cast<qint64>((1 - a.tokens) * 1000 / _bounds.perSecond) + 1;
            soonest = soonest < 0 ? wait : std::min(soonest, wait);
        }
        if (!chosen)
            break;
        _nextTurn = chosenUid + 1;
        const std::string host = chosen->hosts.front();
        chosen->hosts.pop_front();
        --_queued;
        Probe& probe = _probes[host];
        // Nobody left to tell: the probe is not sent at all.
        const bool wanted = std::any_of(probe.waiters.begin(), probe.waiters.end(),
                                        [](const Waiter& w) { return w.batch->wanted(); });
        if (!wanted) {
            --chosen->pending;
            chosen->tokens += 1;
            _probes.erase(host);
            continue;
        }
        ++_running;
        QPointer<PingQueue> self(this);
        const int timeoutMs = _bounds.timeoutMs;
        _pool.start([self, host, timeoutMs] {
            const std::optional<double> ms = pingHost(host, timeoutMs);
            QMetaObject::invokeMethod(
                self, [self, host, ms] { self->finished(host, ms); }, Qt::QueuedConnection);
        });
    }
    if (soonest >= 0 && !_later.isActive())
        _later.start(static_cast<int>(soonest));
}

void PingQueue::finished(const std::string& host, std::optional<double> ms) {
    --_running;
    auto it = _probes.find(host);
    if (it != _probes.end()) {
        const Probe probe = std::move(it->second);
        _probes.erase(it);
        if (auto a = _accounts.find(probe.account); a != _accounts.end())
            --a->second.pending;
        _recent[host] = {_clock.elapsed(), ms};
        for (const Waiter& w : probe.waiters)
            answer(w, ms);
    }
    // Old answers and accounts back at a full burst go, so the maps stay as small as what was
    // asked lately.
    const qint64 now = _clock.elapsed();
    std::erase_if(_recent, [&](const auto& r) { return now - r.second.first >= _bounds.reuseMs; });
    std::erase_if(_accounts, [&](auto& a) {
        const Account& account = a.second;
        const double full =
            account.tokens + (now - account.refilledAt) * _bounds.perSecond / 1000.0;
        return account.pending == 0 && account.hosts.empty() && full >= _bounds.burst;
    });
    pump();
}

void EndpointPing::measure(const QString& endpoint) {
    const QString host = endpointHost(endpoint);
    if (_running || host.isEmpty())
        return;
    _running = true;
    QPointer<EndpointPing> self(this);
    const quint64 generation = _generation;
    _pool.run<std::optional<double>>([host = host.toStdString()] { return pingHost(host); },
                                     [self, generation](std::optional<double> ms) {
                                         if (!self)
                                             return;
                                         self->_running = false;
                                         if (generation == self->_generation)
                                             self->_last = ms;
                                     });
}

void EndpointPing::reset() {
    ++_generation;
    _last.reset();
}

} // namespace kavro
