#pragma once

#include "kill_switch.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

namespace kavro {

// The kill switch as an nftables table of our own ("inet kavrovpn") that drops every
// outgoing and forwarded packet except loopback, packets through the tunnel interface, the
// tunnel's own encrypted packets (they carry `mark`), what keeps the uplink itself alive (DHCP,
// IPv6 neighbour and router discovery) and, with the "lan" preset, the local network. DNS goes
// through the tunnel or nowhere.
//
// Whether it is wanted, and which account armed it, is kept in `stateFile`, so a crashed or
// restarted service finds the table it left and keeps it: the table holds with no service at
// all until the service decides.
class NftKillSwitch : public KillSwitch {
public:
    NftKillSwitch(QString stateFile, QString interface, std::uint32_t mark);
    ~NftKillSwitch() override;
    NftKillSwitch(const NftKillSwitch&) = delete;
    NftKillSwitch& operator=(const NftKillSwitch&) = delete;

    // nftables answers here (root, a kernel with nf_tables).
    bool available() const override;
    bool enabled() const override { return _enabled; }
    std::optional<AccountId> armedBy() const override { return _armedBy; }
    void adoptAtStart() override;
    bool setEnabled(bool on, QString* why) override;
    bool arm(AccountId by, bool lan, QString* why) override;
    bool disarm(QString* why) override;
    bool present() override;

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
    std::optional<AccountId> _armedBy;
};

} // namespace kavro
