#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace kavro {

// Holds the machine's traffic to the tunnel while armed: an nftables table of our own ("inet
// kavrovpn") that drops every outgoing and forwarded packet except loopback, packets through
// the tunnel interface, the tunnel's own encrypted packets (they carry `mark`), what keeps the
// uplink itself alive (DHCP, IPv6 neighbour and router discovery) and, with the "lan" preset,
// the local network. DNS goes through the tunnel or nowhere.
//
// Whether it is wanted, and which account armed it, is kept in `stateFile`, so a crashed or
// restarted service finds the table it left and keeps it: the table holds with no service at
// all until the service decides. Armed from a connect until that account's disconnect (or the
// switch turned off); errors, reconnects and failover leave it armed.
class KillSwitch {
public:
    KillSwitch(QString stateFile, QString interface, std::uint32_t mark);
    ~KillSwitch();
    KillSwitch(const KillSwitch&) = delete;
    KillSwitch& operator=(const KillSwitch&) = delete;

    // nftables answers here (root, a kernel with nf_tables).
    bool available() const;
    bool enabled() const { return _enabled; }
    bool armed() const { return _armedBy.has_value(); }
    std::optional<uid_t> armedBy() const { return _armedBy; }

    // At start: a table an earlier run left armed is kept (and renewed); any other is removed.
    void adoptAtStart();
    bool setEnabled(bool on, QString* why);
    // Installs (or renews, for instance with another "lan" choice) the block for `by`.
    bool arm(uid_t by, bool lan, QString* why);
    bool disarm(QString* why);
    // The table is in the kernel's ruleset now.
    bool present();

private:
    bool run(const QByteArray& commands, QString* why);
    bool save(QString* why);

    struct Nft;
    std::unique_ptr<Nft> _nft;
    QString _stateFile;
    QString _interface;
    std::uint32_t _mark;
    bool _enabled = false;
    bool _lan = false;
    std::optional<uid_t> _armedBy;
};

} // namespace kavro
