#include "nft_kill_switch.h"

#include "core/json.h"
#include "fs_util.h"
#include "routing_rules.h"

#include <nftables/libnftables.h>

#include <cstdio>

namespace kavro {

namespace {

constexpr const char* kTable = "kavrovpn";

QByteArray prefixSet(bool v4) {
    QByteArray out;
    for (const IpPrefix& p : lanPrefixes()) {
        if (p.isV4() != v4)
            continue;
        if (!out.isEmpty())
            out += ", ";
        out += p.text().toLatin1();
    }
    return out;
}

// The table's rules, from checked values only: an interface name the driver accepted, a number
// and fixed ranges.
QByteArray ruleset(const QString& interface, std::uint32_t mark, bool lan) {
    const QByteArray name = '"' + interface.toLatin1() + '"';
    QByteArray local;
    if (lan) {
        local = "    ip daddr { " + prefixSet(true) + ", 224.0.0.0/4, 255.255.255.255 } accept\n" +
                "    ip6 daddr { " + prefixSet(false) + ", ff00::/8 } accept\n";
    }
    QByteArray out = "table inet " + QByteArray(kTable) + " {\n";
    out += "  chain output {\n    type filter hook output priority filter; policy drop;\n";
    out += "    oifname \"lo\" accept\n";
    out += "    oifname " + name + " accept\n";
    out += "    meta mark " + QByteArray::number(mark) + " accept\n";
    // The uplink the tunnel runs on: its lease and its neighbours.
    out += "    udp sport 68 udp dport 67 accept\n";
    out += "    udp sport 546 udp dport 547 accept\n";
    out += "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } "
           "accept\n";
    out += local;
    out += "  }\n";
    out += "  chain forward {\n    type filter hook forward priority filter; policy drop;\n";
    out += "    oifname " + name + " accept\n";
    out += local;
    out += "  }\n}\n";
    return out;
}

} // namespace

struct NftKillSwitch::Nft {
    nft_ctx* ctx = nullptr;
    ~Nft() {
        if (ctx)
            nft_ctx_free(ctx);
    }
};

NftKillSwitch::NftKillSwitch(QString stateFile, QString interface, std::uint32_t mark)
    : _nft(std::make_unique<Nft>()), _stateFile(std::move(stateFile)),
      _interface(std::move(interface)), _mark(mark) {
    _nft->ctx = nft_ctx_new(NFT_CTX_DEFAULT);
    if (_nft->ctx) {
        nft_ctx_buffer_output(_nft->ctx);
        nft_ctx_buffer_error(_nft->ctx);
    }
    QString why;
    const auto text = readPrivateFile(_stateFile, 4096, &why);
    if (!text) {
        if (!why.isEmpty())
            std::fprintf(stderr, "kavrovpn-service: kill switch setting: %s\n", qPrintable(why));
        return;
    }
    const Json j = Json::parse(text->constBegin(), text->constEnd(), nullptr, false);
    if (!j.is_object())
        return;
    _enabled = j.value("enabled", false);
    _lan = j.value("lan", false);
    if (const auto by = j.find("armed_by"); by != j.end() && by->is_number_unsigned())
        _armedBy = by->get<AccountId>();
}

NftKillSwitch::~NftKillSwitch() = default;

bool NftKillSwitch::run(const QByteArray& commands, QString* why) {
    if (!_nft->ctx) {
        *why = QStringLiteral("nftables is not available");
        return false;
    }
    if (nft_run_cmd_from_buffer(_nft->ctx, commands.constData()) == 0)
        return true;
    *why = QString::fromUtf8(nft_ctx_get_error_buffer(_nft->ctx)).trimmed();
    return false;
}

bool NftKillSwitch::available() const {
    return _nft->ctx && nft_run_cmd_from_buffer(_nft->ctx, "list tables") == 0;
}

bool NftKillSwitch::present() {
    QString why;
    return run("list table inet " + QByteArray(kTable), &why);
}

bool NftKillSwitch::save(QString* why) {
    Json j = Json::object();
    j["enabled"] = _enabled;
    j["lan"] = _lan;
    j["armed_by"] = _armedBy ? Json(*_armedBy) : Json(nullptr);
    return atomicWrite(_stateFile, QByteArray::fromStdString(j.dump()) + '\n', 0600, why);
}

void NftKillSwitch::adoptAtStart() {
    QString why;
    if (_enabled && _armedBy) {
        // Renewed in one step: what is there stays in force until the new table replaces it.
        if (!arm(*_armedBy, _lan, &why))
            std::fprintf(stderr, "kavrovpn-service: kill switch: %s\n", qPrintable(why));
        else
            std::fprintf(stderr, "kavrovpn-service: kill switch kept from the last run\n");
        return;
    }
    if (present() && !run("delete table inet " + QByteArray(kTable), &why))
        std::fprintf(stderr, "kavrovpn-service: kill switch: %s\n", qPrintable(why));
}

bool NftKillSwitch::setEnabled(bool on, QString* why) {
    if (!on && armed() && !disarm(why))
        return false;
    _enabled = on;
    return save(why);
}

bool NftKillSwitch::arm(AccountId by, bool lan, QString* why) {
    // Created empty first so that the delete always has something to remove: the three steps
    // are one transaction, with no moment without a table.
    const QByteArray table = "table inet " + QByteArray(kTable);
    if (!run(table + " {}\ndelete " + table + "\n" + ruleset(_interface, _mark, lan), why))
        return false;
    _armedBy = by;
    _lan = lan;
    return save(why);
}

bool NftKillSwitch::disarm(QString* why) {
    if (present() && !run("delete table inet " + QByteArray(kTable), why))
        return false;
    _armedBy.reset();
    return save(why);
}

} // namespace kavro
