// The entry of the network module (`kavro_net`) that the app loads at its first account request.
#include "net/account_net.h"

#ifdef _WIN32
#define KAVRO_NET_EXPORT extern "C" __declspec(dllexport)
#else
#define KAVRO_NET_EXPORT extern "C" __attribute__((visibility("default")))
#endif

KAVRO_NET_EXPORT const kavro::AccountNet* kavroAccountNet(kavro::NetLog log) {
    static_assert(std::is_same_v<decltype(&kavroAccountNet), kavro::AccountNetEntry>);
    return kavro::accountNetTable(log);
}
