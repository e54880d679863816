#pragma once

#include "service_limits.h"

#include <QObject>
#include <QString>
#include <functional>

namespace kavro {

// Who may change the machine's tunnel (connect, disconnect, switch, routing, kill switch):
// root and the service's own account always; anyone else as polkit decides for the action
// "com.kavrovpn.tunnel.control" (the shipped policy: the user of the active local session
// without a password, administrator authentication otherwise). Without polkit on the machine,
// the active local session as logind reports it, and nobody else.
class TunnelControl : public QObject {
    Q_OBJECT
public:
    enum class Mode {
        polkit,
        // Every account, as before any check: for test rigs and demos whose service root
        // starts with this choice on purpose.
        anyAccount,
    };
    static constexpr const char* kAction = "com.kavrovpn.tunnel.control";

    explicit TunnelControl(Mode mode, QObject* parent = nullptr);
    void setMode(Mode mode) { _mode = mode; }

    // `done(true)` when the caller may; at once when no question needs asking, else once the
    // answer comes (an administrator's password may be asked for on the caller's desktop).
    void check(const Caller& caller, std::function<void(bool allowed)> done);

private:
    void askLogind(const Caller& caller, std::function<void(bool)> done);

    Mode _mode;
    bool _toldNoPolkit = false;
};

} // namespace kavro
