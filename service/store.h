#pragma once

#include "core/json.h"
#include "tunnel/models.h"

#include "account_id.h"
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace kavro {

// One stored configuration: what clients see, plus the text a driver needs.
struct StoredConfig {
    ConfigMeta meta;
    QString text;        // configuration text (a vpn:// key is stored decoded)
    Json extra;          // service-side data a driver may need later (account obfuscation settings)
    AccountId owner = 0; // the account that stored it; only it and root may see or change it
};

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One file per account under <state>/accounts/<uid>.json with its configurations and routing
// settings, so a change rewrites only its owner's data and a damaged file costs only its
// owner's. Every change is written before it is taken into memory, so a failed write leaves
// both the disk and the answers unchanged. The shared configs.json and routing.json of older
// versions are split into account files at the first start and then removed.
class Store {
public:
    explicit Store(QString dir);

    // Reads every account's file; an unreadable one is set aside and that account starts empty.
    void load();

    const std::vector<StoredConfig>& configsOf(AccountId owner) const;
    const StoredConfig* find(const QString& id) const;
    // The account configuration with this remote id among the owner's own.
    const StoredConfig* findByRemoteId(const QString& remoteId, AccountId owner) const;
    Json metaList(AccountId owner) const; // the owner's ConfigMeta json, in stored order
    int countOwnedBy(AccountId owner) const;

    // Configuration text stored by one account, by every account of one login (the person
    // behind it, whatever uid they act as), and by all accounts but root's.
    std::size_t textOf(AccountId owner) const;
    std::size_t textOfLogin(AccountId login) const;
    std::size_t textOfAllButRoot() const;

    // Replace or append (by meta.id); throws StoreError when the write fails. `login` is
    // recorded for an account's first configuration.
    void put(const StoredConfig& config, AccountId login);
    void remove(const QString& id);

    RoutingSettings routing(AccountId owner) const;
    void setRouting(AccountId owner, const RoutingSettings& routing, AccountId login);

    QString dir() const { return _dir; }
    // Where an account's data is kept.
    QString accountPath(AccountId owner) const;

private:
    struct Account {
        AccountId login = 0;
        std::vector<StoredConfig> configs;
        std::optional<RoutingSettings> routing;
        // Each configuration as written last, beside `configs`; empty when not yet made. A
        // change re-encodes only what it changed.
        // Shared between the copies a change makes, so copying an account copies no text.
        std::vector<std::shared_ptr<const std::string>> encoded;
    };
    // Encodes what is missing, then writes the account's file.
    void write(AccountId owner, Account& account) const;
    void migrateShared();

    QString _dir;
    std::map<AccountId, Account> _accounts;
};

} // namespace kavro
