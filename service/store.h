#pragma once

#include "core/json.h"
#include "tunnel/models.h"

#include <QString>
#include <stdexcept>
#include <vector>

namespace kavro {

// One stored configuration: what clients see, plus the text a driver needs.
struct StoredConfig {
    ConfigMeta meta;
    QString text; // configuration text (a vpn:// key is stored decoded)
    Json extra;   // service-side data a driver may need later (account obfuscation settings)
};

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// configs.json and routing.json under the state folder. Every change is written before it
// is taken into memory, so a failed write leaves both the disk and the answers unchanged.
class Store {
public:
    explicit Store(QString dir);

    // Reads both files; an unreadable one is set aside and replaced by an empty state.
    void load();

    const std::vector<StoredConfig>& configs() const { return _configs; }
    const StoredConfig* find(const QString& id) const;
    const StoredConfig* findByRemoteId(const QString& remoteId) const;
    Json metaList() const; // array of ConfigMeta json, in stored order

    // Replace or append (by meta.id); throws StoreError when the write fails.
    void put(const StoredConfig& config);
    void remove(const QString& id);

    const RoutingSettings& routing() const { return _routing; }
    void setRouting(const RoutingSettings& routing);

    QString dir() const { return _dir; }

private:
    void writeConfigs(const std::vector<StoredConfig>& configs) const;
    QString configsPath() const;
    QString routingPath() const;

    QString _dir;
    std::vector<StoredConfig> _configs;
    RoutingSettings _routing;
};

} // namespace kavro
