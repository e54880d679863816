// Who may change the tunnel on Windows: the pipe's DACL lets only LocalSystem, administrators
// and interactive users in; of those, LocalSystem and whoever sits at the console session (the
// counterpart of logind's active local session) may.
#include "tunnel_control.h"

#include <windows.h>

namespace kavro {

TunnelControl::TunnelControl(Mode mode, QObject* parent) : QObject(parent), _mode(mode) {}

void TunnelControl::check(const Caller& caller, std::function<void(bool allowed)> done) {
    if (caller.isRoot() || _mode == Mode::anyAccount) {
        done(true);
        return;
    }
    DWORD session = 0;
    const DWORD console = WTSGetActiveConsoleSessionId();
    done(console != 0xFFFFFFFF && ProcessIdToSessionId(DWORD(caller.pid), &session) &&
         session == console);
}

} // namespace kavro
