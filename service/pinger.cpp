#include "pinger.h"

#include "background.h"

#include <QPointer>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <memory>

namespace kavro {

QString endpointHost(const QString& endpoint) {
    static const QRegularExpression re(QStringLiteral("^\\[([^\\]]+)\\]:\\d+$|^([^:\\s]+):\\d+$"));
    auto m = re.match(endpoint.trimmed());
    if (!m.hasMatch())
        return {};
    return m.captured(1).isEmpty() ? m.captured(2) : m.captured(1);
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

void PingQueue::pingAll(AccountId account, const std::vector<std::string>& hosts,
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
        AccountId chosenUid = 0;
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
