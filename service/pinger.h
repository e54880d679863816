#pragma once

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

// Pings every host at once on the background pool; done gets the answers in input order.
void pingAll(Background& pool, const std::vector<std::string>& hosts,
             std::function<void(std::vector<std::optional<double>>)> done);

} // namespace kavro
