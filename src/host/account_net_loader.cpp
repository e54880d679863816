// The app's network side: the module beside the program, loaded at the first account request,
// so a start without a signed-in account maps no network code.
#include "core/app_log.h"
#include "core/app_module.h"
#include "net/account_net.h"

namespace kavro {

const AccountNet* accountNet() {
    static const AccountNet* net = []() -> const AccountNet* {
        const auto entry = reinterpret_cast<AccountNetEntry>(
            moduleFunction(kNetModuleFile, kNetEntrySymbol, QStringLiteral("account")));
        if (!entry)
            return nullptr;
        return entry(&AppLog::record);
    }();
    return net;
}

} // namespace kavro
