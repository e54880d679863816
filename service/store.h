#pragma once

#include "core/json.h"
#include "tunnel/models.h"

#include <QString>
#include <map>
#include <stdexcept>
#include <sys/types.h>
#include <vector>

namespace kavro {

// One stored configuration: what clients see, plus the text a driver needs.
struct StoredConfig {
    ConfigMeta meta;
    QString text;    // configuration text (a vpn:// key is stored decoded)
    Json extra;      // service-side data a driver may need later (account obfuscation settings)
    uid_t owner = 0; // the account that stored it; only it and root may see or change it
};

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// configs.json and routing.json under the state folder. Every change is written before it
// is taken into memory, so a failed write leaves both the disk and the answers unchanged.
// Configurations and routing settings belong to the account that stored them; entries written
// before owners were recorded belong to root.
class Store {
public:
    explicit Store(QString dir);

    // Reads both files; an unreadable one is set aside and replaced by an empty state.
    void load();

    const std::vector<StoredConfig>& configs() const { return _configs; }
    const StoredConfig* find(const QString& id) const;
    // The account configuration with this remote id among the owner's own.
    const StoredConfig* findByRemoteId(const QString& remoteId, uid_t owner) const;
    Json metaList(uid_t owner) const; // the owner's ConfigMeta json, in stored order
    int countOwnedBy(uid_t owner) const;

    // Replace or append (by meta.id); throws StoreError when the write fails.
    void put(const StoredConfig& config);
    void remove(const QString& id);

    RoutingSettings routing(uid_t owner) const;
    void setRouting(uid_t owner, const RoutingSettings& routing);

    QString dir() const { return _dir; }

private:
    void writeConfigs(const std::vector<StoredConfig>& configs) const;
    QString configsPath() const;
    QString routingPath() const;

    QString _dir;
    std::vector<StoredConfig> _configs;
    std::map<uid_t, RoutingSettings> _routing;
};

} // namespace kavro
