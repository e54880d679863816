#pragma once

#include "account_id.h"
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavro {

class Background;

// The host part of "host:port" or "[v6]:port"; empty when there is none.
QString endpointHost(const QString& endpoint);

// One ICMP echo to the host (resolved first); the round trip in milliseconds, or absent when
// nothing answers within the limit or the host cannot be resolved. Blocking.
std::optional<double> pingHost(const std::string& host, int timeoutMs = 2000);

// Milliseconds to two decimals, as answers carry them.
double roundMs(double ms);

// The round trip to a tunnel's server for its statistics: one probe at a time on the pool, the
// last answer kept; answers still on their way when the tunnel changes are dropped.
class EndpointPing : public QObject {
public:
    explicit EndpointPing(Background& pool, QObject* parent = nullptr)
        : QObject(parent), _pool(pool) {}
    // Starts a probe of the endpoint's host unless one is on its way.
    void measure(const QString& endpoint);
    // Another tunnel: the last answer is forgotten and answers on their way are dropped.
    void reset();
    std::optional<double> last() const { return _last; }

private:
    Background& _pool;
    std::optional<double> _last;
    bool _running = false;
    quint64 _generation = 0;
};

// The probes accounts ask for, shared fairly: a pool of its own (so name lookups for other
// requests never wait behind probes), accounts served in turn, each with a bounded queue and a
// rate, one probe per host however many ask for it, a recent answer reused, and work for a
// client that has left dropped before it starts.
class PingQueue : public QObject {
public:
    struct Bounds {
        int workers = 16;
        int perAccount = 256; // hosts one account may have waiting or on their way
        int total = 1024;
        int perSecond = 32; // probes one account may start each second, after a burst of
        int burst = 64;
        int reuseMs = 5000; // an answer this recent is given again without a probe
        int timeoutMs = 2000;
    };
    using Results = std::vector<std::optional<double>>;

    explicit PingQueue(Bounds bounds, QObject* parent = nullptr);
    // Forgets what waits; waits only for probes already running (each ends within timeoutMs).
    ~PingQueue() override;

    // `done` gets the answers in input order, always after this call returns; empty hosts,
    // hosts past the bounds and hosts whose probe failed have none. When a requester is named,
    // nothing is done for it once it is gone.
    void pingAll(AccountId account, const std::vector<std::string>& hosts,
                 const QPointer<QObject>& requester, std::function<void(Results)> done);

private:
    struct Batch;
    struct Waiter {
        std::shared_ptr<Batch> batch;
        std::size_t index;
    };
    struct Probe {
        std::vector<Waiter> waiters;
        AccountId account = 0; // whose bound it counts against
    };
    struct Account {
        std::deque<std::string> hosts; // in the order asked
        int pending = 0;               // waiting or running
        double tokens = 0;
        qint64 refilledAt = 0;
    };
    void settle(const std::shared_ptr<Batch>& batch);
    void answer(const Waiter& waiter, std::optional<double> ms);
    void pump();
    bool takeToken(Account& account, qint64 now);
    void finished(const std::string& host, std::optional<double> ms);

    Bounds _bounds;
    QThreadPool _pool;
    QElapsedTimer _clock;
    QTimer _later; // the next token of a waiting account
    std::map<std::string, Probe> _probes;
    std::map<AccountId, Account> _accounts;
    std::map<std::string, std::pair<qint64, std::optional<double>>> _recent;
    AccountId _nextTurn = 0; // round robin: the first account at or after this one goes next
    int _queued = 0;
    int _running = 0;
};

} // namespace kavro
