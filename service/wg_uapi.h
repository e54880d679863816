#pragma once

#include "wg_setup.h"

#include <QByteArray>
#include <QString>
#include <stdexcept>

namespace kavro {

class WgUapiError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The control socket of a userspace WireGuard process: one request, one answer ending in a
// blank line. Calls block for at most `timeoutMs`; the process answers at once when alive.
namespace wguapi {

QString socketPath(const QString& interface);
// True when something accepts connections on the interface's control socket.
bool reachable(const QString& interface);
// Applies a "set=1" request; throws WgUapiError when it cannot be sent or is refused.
void set(const QString& interface, const QByteArray& request, int timeoutMs = 2000);
WgDeviceStatus get(const QString& interface, int timeoutMs = 2000);

} // namespace wguapi

} // namespace kavro
