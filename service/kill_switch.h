#pragma once

#include "account_id.h"

#include <QString>
#include <optional>

namespace kavro {

// Holds the machine's traffic to the tunnel while armed, so nothing leaves outside it. Armed
// from a connect until that account's disconnect (or the switch turned off); errors,
// reconnects and failover leave it armed. A driver with a tunnel of its own makes one.
class KillSwitch {
public:
    virtual ~KillSwitch() = default;

    // The machine can hold traffic here.
    virtual bool available() const = 0;
    virtual bool enabled() const = 0;
    bool armed() const { return armedBy().has_value(); }
    virtual std::optional<AccountId> armedBy() const = 0;

    // At start: a block an earlier run left armed is kept (and renewed); any other is removed.
    virtual void adoptAtStart() = 0;
    virtual bool setEnabled(bool on, QString* why) = 0;
    // Installs (or renews, for instance with another "lan" choice) the block for `by`.
    virtual bool arm(AccountId by, bool lan, QString* why) = 0;
    virtual bool disarm(QString* why) = 0;
    // The block is in force now.
    virtual bool present() = 0;
};

} // namespace kavro
