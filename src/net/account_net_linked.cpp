// The network side linked into the program (the CLI, the suites): no module to load.
#include "core/app_log.h"
#include "net/account_net.h"

namespace kavro {

const AccountNet* accountNet() {
    return accountNetTable(&AppLog::record);
}

} // namespace kavro
