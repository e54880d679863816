// The commands that store, change and remove configurations, and the keys they use.
#include "awg/conf.h"
#include "command_args.h"
#include "commands.h"
#include "conf_import.h"
#include "driver.h"
#include "keys.h"
#include "pinger.h"
#include "store.h"

#include <set>

namespace kavro {

namespace {

Json configResult(const ConfigMeta& meta) {
    return Json{{"config", meta.toJson()}};
}

std::optional<QString> keyIdOf(const StoredConfig& c) {
    if (c.extra.is_object() && c.extra.contains("key_id") && c.extra["key_id"].is_string())
        return qstr(c.extra["key_id"].get<std::string>());
    return std::nullopt;
}

constexpr std::size_t kMaxObfuscation = 16 * 1024;

// Every text inside a stored JSON value stays free of control and direction characters, and the
// value nests no deeper than a request may (a deeper one would exhaust the stack here).
bool cleanStrings(const Json& j, int depth = 0) {
    if (depth > 16)
        return false;
    if (j.is_string())
        return !forbiddenCharLine(qstr(j.get<std::string>()), false);
    for (const auto& [key, value] : j.items()) {
        if ((j.is_object() && forbiddenCharLine(qstr(key), false)) ||
            !cleanStrings(value, depth + 1))
            return false;
    }
    return true;
}

} // namespace

void Commands::checkRoom(const Caller& caller, std::size_t size,
                         const StoredConfig* replaced) const {
    const AccountId owner = caller.uid;
    if (!replaced && _store.countOwnedBy(owner) >= _limits.maxConfigsPerUid)
        throw CommandError("too_many_configs", "at most " +
                                                   std::to_string(_limits.maxConfigsPerUid) +
                                                   " configs per account");
    const std::size_t freed = replaced ? static_cast<std::size_t>(replaced->text.size()) : 0;
    const auto full = [&](std::size_t stored, std::size_t bound, const char* whose) {
        if (stored - std::min(stored, freed) + size > bound)
            throw CommandError("storage_full", std::string(whose) + " configs would pass " +
                                                   std::to_string(bound) + " characters");
    };
    full(_store.textOf(owner), _limits.maxStoredPerUid, "the account's");
    // Root stores what the machine needs whatever the others filled.
    if (!caller.isRoot()) {
        full(_store.textOfLogin(caller.login), _limits.maxStoredPerLogin, "this login's");
        full(_store.textOfAllButRoot(), _limits.maxStoredTotal, "all accounts'");
    }
}

// A generated key lives as long as the configuration that uses it.
void Commands::forgetKey(const StoredConfig& config) {
    if (auto keyId = keyIdOf(config))
        _keys.remove(config.owner, *keyId);
}

void Commands::importConf(const Caller& caller, const Json& args, Done& done) {
    QString input = textArg(args, "text");
    if (static_cast<std::size_t>(input.size()) > _limits.maxConfigText)
        throw CommandError("too_large", "a config text is at most " +
                                            std::to_string(_limits.maxConfigText) + " characters");
    std::optional<QString> name = optTextArg(args, "name");
    if (name && !name->trimmed().isEmpty())
        name = checkedName(*name, "name", _limits.maxNameLength);
    checkRoom(caller, 0, nullptr);
    CheckedConf checked = checkConfText(input);
    checkListenPort(checked.conf, caller.uid == 0);
    checkRoom(caller, static_cast<std::size_t>(checked.text.size()), nullptr);

    // Only the caller's own configurations count: another account's are none of its business.
    ConfIdentity identity = identityOf(checked.conf);
    for (const auto& stored : _store.configsOf(caller.uid)) {
        try {
            if (identityOf(parseConf(stored.text.toStdString())) == identity)
                throw CommandError("duplicate", "this config is already stored",
                                   Json{{"config_id", sstr(stored.meta.id)}});
        } catch (const AwgConfError&) {
            // A stored text the parser no longer takes cannot be compared; it is not this one.
        }
    }

    StoredConfig c;
    c.owner = caller.uid;
    c.meta.id = newConfigId();
    describeConf(checked.conf, c.meta);
    QString host = endpointHost(c.meta.endpoint);
    if (name && !name->trimmed().isEmpty())
        c.meta.name = *name;
    else if (!host.isEmpty() && !nameProblem(host, _limits.maxNameLength))
        c.meta.name = host;
    else
        c.meta.name = QStringLiteral("Config %1").arg(_store.countOwnedBy(caller.uid) + 1);
    c.meta.source = ConfigSource::imported;
    c.meta.createdAt = QDateTime::currentDateTimeUtc();
    c.text = checked.text;
    c.extra = Json::object();
    _store.put(c, caller.login);
    configsChanged(c.owner);
    done(configResult(c.meta));
}

void Commands::remove(const Caller& caller, const Json& args, Done& done) {
    const StoredConfig c = configArg(caller, args);
    if (_driver.state().configId == c.meta.id)
        _driver.disconnectTunnel();
    _store.remove(c.meta.id);
    forgetKey(c);
    configsChanged(c.owner);
    done(Json::object());
}

void Commands::rename(const Caller& caller, const Json& args, Done& done) {
    StoredConfig c = configArg(caller, args);
    c.meta.name = checkedName(textArg(args, "name"), "name", _limits.maxNameLength);
    _store.put(c, caller.login);
    configsChanged(c.owner);
    done(configResult(c.meta));
}

void Commands::genkey(const Caller& caller, Done& done) {
    // Keys not yet used by a configuration are bounded, so genkey cannot fill the disk.
    std::set<QString> used;
    for (const auto& c : _store.configsOf(caller.uid)) {
        if (auto keyId = keyIdOf(c))
            used.insert(*keyId);
    }
    int waiting = 0;
    for (const QString& id : _keys.ids(caller.uid))
        waiting += used.count(id) == 0;
    if (waiting >= _limits.maxPendingKeys)
        throw CommandError("too_many_keys", "at most " + std::to_string(_limits.maxPendingKeys) +
                                                " keys may wait for a config");
    KeyPair pair;
    try {
        pair = _keys.generate(caller.uid);
    } catch (const std::runtime_error& e) {
        throw CommandError("keygen_failed", e.what());
    }
    Json result = Json::object();
    result["key_id"] = sstr(pair.keyId);
    result["public_key"] = sstr(pair.publicKey);
    done(result);
}

void Commands::upsertAppConfig(const Caller& caller, const Json& args, Done& done) {
    QString remoteId = textArg(args, "remote_id");
    if (remoteId.trimmed().isEmpty() || remoteId.size() > 256 || forbiddenCharLine(remoteId, false))
        badArgs("\"remote_id\" must be a short single-line text");
    const int maxName = _limits.maxNameLength;
    QString name =
        checkedName(optTextArg(args, "name").value_or(QStringLiteral("KavroVPN")), "name", maxName);
    auto country = optTextArg(args, "country");
    auto city = optTextArg(args, "city");
    if (country)
        country = checkedName(*country, "country", maxName);
    if (city)
        city = checkedName(*city, "city", maxName);
    auto expires = optTextArg(args, "expires_at");
    auto keyId = optTextArg(args, "key_id");
    Json obfuscation = args.value("obfuscation", Json::object());
    if (!obfuscation.is_object() || obfuscation.dump().size() > kMaxObfuscation ||
        !cleanStrings(obfuscation))
        badArgs("\"obfuscation\" must be a small object of plain values");

    // Only the caller's own configuration is refreshed: another account's remote id is never
    // matched, so nobody can swap the peer under someone else's private key.
    const StoredConfig* existing = _store.findByRemoteId(remoteId, caller.uid);
    QString privateKey;
    if (keyId) {
        auto key = _keys.privateKey(caller.uid, *keyId);
        if (!key)
            throw CommandError("key_not_found", "no key with id " + keyId->toStdString(),
                               Json{{"key_id", keyId->toStdString()}});
        privateKey = *key;
    } else {
        if (!existing)
            throw CommandError("config_not_found",
                               "no config for remote id " + remoteId.toStdString(),
                               Json{{"remote_id", remoteId.toStdString()}});
        // A refresh keeps the key the configuration already has.
        try {
            privateKey =
                qstr(parseConf(existing->text.toStdString()).interface.privateKey.value_or(""));
        } catch (const AwgConfError&) {
        }
        if (privateKey.isEmpty())
            throw CommandError("key_not_found", "the stored config has no private key");
    }

    CheckedConf checked = buildAppConfig(args, privateKey, _limits.maxDnsEntries);
    if (static_cast<std::size_t>(checked.text.size()) > _limits.maxConfigText)
        throw CommandError("too_large", "the config would be larger than " +
                                            std::to_string(_limits.maxConfigText) + " characters");
    checkRoom(caller, static_cast<std::size_t>(checked.text.size()), existing);
    StoredConfig c;
    std::optional<QString> oldKeyId;
    if (existing) {
        c = *existing;
        oldKeyId = keyIdOf(*existing);
    } else {
        c.owner = caller.uid;
        c.meta.id = newConfigId();
        c.meta.createdAt = QDateTime::currentDateTimeUtc();
    }
    describeConf(checked.conf, c.meta);
    c.meta.name = name;
    c.meta.source = ConfigSource::account;
    c.meta.remoteId = remoteId;
    c.meta.country = country;
    c.meta.city = city;
    c.meta.expiresAt = expires ? parseIsoDate(Json(sstr(*expires))) : std::nullopt;
    c.text = checked.text;
    c.extra = Json::object();
    c.extra["obfuscation"] = obfuscation;
    if (keyId)
        c.extra["key_id"] = sstr(*keyId);
    else if (oldKeyId)
        c.extra["key_id"] = sstr(*oldKeyId);
    _store.put(c, caller.login);
    if (keyId && oldKeyId && *oldKeyId != *keyId)
        _keys.remove(c.owner, *oldKeyId); // replaced by the new key
    configsChanged(c.owner);
    done(configResult(c.meta));
}

} // namespace kavro
