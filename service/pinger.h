#pragma once

#include <QObject>
#include <QString>
#include <functional>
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

// Pings every host at once on the background pool; done gets the answers in input order.
void pingAll(Background& pool, const std::vector<std::string>& hosts,
             std::function<void(std::vector<std::optional<double>>)> done);

} // namespace kavro
