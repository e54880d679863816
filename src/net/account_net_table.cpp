/*
 * Installs the refusal log, then hands out one static table of factories for the API client and
 * the sign-in.
 */
#include "net/account_net.h"
#include "net/kavro_id_login.h"
#include "net/transport_policy.h"
#include "net/vpn_api.h"

namespace kavro {

const AccountNet* accountNetTable(NetLog log) {
    setRefusalLog(log);
    // Lambdas without captures convert to the table's plain function pointers.
    static const AccountNet net{
        [](const QString& baseUrl, std::chrono::milliseconds timeout) -> AccountServer* {
            return new VpnApi(baseUrl, timeout);
        },
        [](const QString& issuer) -> SignInFlow* { return new KavroIdLogin(issuer); },
    };
    return &net;
}

} // namespace kavro
