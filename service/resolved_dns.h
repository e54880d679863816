#pragma once

#include "wg_setup.h"

#include <QString>
#include <vector>

namespace kavro {

// DNS servers for one link through systemd-resolved's D-Bus interface on the system bus.
// Nothing is touched when resolved does not run: `apply` then says why.
namespace resolveddns {

// Hands the servers to resolved for the link; with `allDomains` every name is looked up
// there. The call does not wait for resolved: a refusal is logged when it comes. False, with
// the reason, when resolved is not on the bus.
bool apply(int ifindex, const std::vector<IpPrefix>& servers, bool allDomains, QString* why);
// Gives the link's DNS settings back to resolved's defaults (not waiting for the answer).
void revert(int ifindex);

} // namespace resolveddns

} // namespace kavro
