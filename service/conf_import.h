#pragma once

#include "awg/types.h"
#include "core/json.h"
#include "store.h"

#include <QString>
#include <set>
#include <string>

namespace kavro {

// Identity of a configuration for duplicate detection: the interface private key (or, when
// there is none, its addresses) and the set of peer public keys.
struct ConfIdentity {
    std::string self;
    std::set<std::string> peers;
    bool operator==(const ConfIdentity&) const = default;
};

ConfIdentity identityOf(const AwgConf& conf);

// Turns user input (configuration text or a vpn:// key) into checked configuration text and
// its parsed form. Throws CommandError: invalid_config, scripts_forbidden, unsupported_version.
// Beyond the parser's rules, the text holds no control characters other than tab and line
// breaks, and every DNS entry is an address.
struct CheckedConf {
    QString text;
    AwgConf conf;
};
CheckedConf checkConfText(const QString& input);

// Binding a UDP port below 1024 is a privilege of root's: the service does it for root's own
// configurations only. Throws CommandError invalid_config (key "ListenPort") otherwise.
void checkListenPort(const AwgConf& conf, bool ownedByRoot);

// Metadata that follows from a parsed configuration: endpoint, version, address, full tunnel.
void describeConf(const AwgConf& conf, ConfigMeta& meta);

// A random identifier in the 8-4-4-4-12 hex form.
QString newConfigId();

// The configuration text for an account configuration (the AppConfigInput object) with the
// given private key. Throws CommandError bad_args for malformed input; the result is checked
// like an import.
CheckedConf buildAppConfig(const Json& input, const QString& privateKey, int maxDnsEntries);

} // namespace kavro
