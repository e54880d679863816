#include "commands.h"

#include "awg/conf.h"
#include "background.h"
#include "command_error.h"
#include "conf_import.h"
#include "driver.h"
#include "keys.h"
#include "pinger.h"
#include "routing_judge.h"
#include "sim_driver.h"
#include "store.h"

#include <QPointer>

namespace kavro {

namespace {

constexpr const char* kServiceVersion = "1.0.0";

[[noreturn]] void badArgs(const std::string& message, Json details = Json::object()) {
    throw CommandError("bad_args", message, std::move(details));
}

QString textArg(const Json& args, const char* name) {
    auto it = args.find(name);
    if (it == args.end() || !it->is_string())
        badArgs(std::string("\"") + name + "\" must be text");
    return qstr(it->get<std::string>());
}

// Text, or absent when the member is missing or null.
std::optional<QString> optTextArg(const Json& args, const char* name) {
    auto it = args.find(name);
    if (it == args.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        badArgs(std::string("\"") + name + "\" must be text or null");
    return qstr(it->get<std::string>());
}

const StoredConfig& configArg(const Store& store, const Json& args) {
    QString id = textArg(args, "config_id");
    const StoredConfig* c = store.find(id);
    if (!c)
        throw CommandError("config_not_found", "no config with id " + id.toStdString(),
                           Json{{"config_id", id.toStdString()}});
    return *c;
}

Json configResult(const ConfigMeta& meta) {
    return Json{{"config", meta.toJson()}};
}

} // namespace

Commands::Commands(Store& store, KeyStore& keys, TunnelDriver& driver, SimDriver* sim,
                   Background& background, EventSink emitEvent, QObject* parent)
    : QObject(parent), _store(store), _keys(keys), _driver(driver), _sim(sim),
      _background(background), _emit(std::move(emitEvent)) {}

void Commands::run(const std::string& cmd, const Json& args, Done done) {
    try {
        if (cmd == "hello")
            hello(args, done);
        else if (cmd == "list")
            done(Json{{"configs", _store.metaList()}});
        else if (cmd == "connect")
            connectTunnel(args, done);
        else if (cmd == "disconnect") {
            _driver.disconnectTunnel();
            done(Json::object());
        } else if (cmd == "ping")
            ping(args, done);
        else if (cmd == "import_conf")
            importConf(args, done);
        else if (cmd == "remove")
            remove(args, done);
        else if (cmd == "rename")
            rename(args, done);
        else if (cmd == "genkey")
            genkey(args, done);
        else if (cmd == "upsert_app_config")
            upsertAppConfig(args, done);
        else if (cmd == "get_routing")
            done(_store.routing().toJson());
        else if (cmd == "set_routing")
            setRouting(args, done);
        else if (cmd == "explain")
            explain(args, done);
        else if (cmd == "sim_fail" && _sim)
            simFail(args, done);
        else
            throw CommandError("unknown_command", "unknown command " + cmd);
    } catch (const StoreError& e) {
        throw CommandError("storage_failed", e.what());
    }
}

void Commands::configsChanged() {
    _emit("configs", _store.metaList());
}

Json Commands::currentState() const {
    return _driver.state().toJson();
}

Json Commands::routingStatus() const {
    const RoutingSettings& routing = _store.routing();
    Json status = Json::object();
    status["active"] = routing.mode != RoutingMode::all;
    status["error"] = nullptr;
    // Program exclusions this driver cannot enforce are said, never silently accepted; sites
    // and addresses are applied all the same.
    if (routing.mode == RoutingMode::except && !routing.apps.isEmpty() && !_driver.excludesApps())
        status["error"] = Json{{"code", "split_driver"},
                               {"message", "the " + sstr(_driver.name()) +
                                               " driver cannot keep programs out of the tunnel"},
                               {"details", {{"driver", sstr(_driver.name())}}}};
    return status;
}

void Commands::hello(const Json&, Done& done) {
    Json result = Json::object();
    result["state"] = _driver.state().toJson();
    result["service_version"] = kServiceVersion;
    result["driver"] = sstr(_driver.name());
    done(result);
}

void Commands::connectTunnel(const Json& args, Done& done) {
    const StoredConfig& c = configArg(_store, args);
    _driver.connectTunnel(TunnelTarget{c.meta.id, c.meta.endpoint, c.text, _store.routing()});
    done(Json::object());
}

void Commands::ping(const Json& args, Done& done) {
    auto ids = args.find("config_ids");
    if (ids == args.end() || !ids->is_array())
        badArgs("\"config_ids\" must be an array of text");
    std::vector<std::string> idList;
    std::vector<std::string> hosts;
    for (const auto& id : *ids) {
        if (!id.is_string())
            badArgs("\"config_ids\" must be an array of text");
        idList.push_back(id.get<std::string>());
        // An unknown id simply has no answer.
        const StoredConfig* c = _store.find(qstr(idList.back()));
        hosts.push_back(c ? endpointHost(c->meta.endpoint).toStdString() : std::string());
    }
    pingAll(_background, hosts,
            [idList, done = std::move(done)](std::vector<std::optional<double>> results) {
                Json list = Json::array();
                for (std::size_t i = 0; i < idList.size(); ++i) {
                    Json item = Json::object();
                    item["config_id"] = idList[i];
                    item["ping_ms"] = results[i] ? Json(roundMs(*results[i])) : Json(nullptr);
                    list.push_back(std::move(item));
                }
                done(Json{{"results", std::move(list)}});
            });
}

void Commands::importConf(const Json& args, Done& done) {
    QString input = textArg(args, "text");
    std::optional<QString> name = optTextArg(args, "name");
    CheckedConf checked = checkConfText(input);

    ConfIdentity identity = identityOf(checked.conf);
    for (const auto& stored : _store.configs()) {
        try {
            if (identityOf(parseConf(stored.text.toStdString())) == identity)
                throw CommandError("duplicate", "this config is already stored",
                                   Json{{"config_id", sstr(stored.meta.id)}});
        } catch (const AwgConfError&) {
            // A stored text the parser no longer takes cannot be compared; it is not this one.
        }
    }

    StoredConfig c;
    c.meta.id = newConfigId();
    describeConf(checked.conf, c.meta);
    QString host = endpointHost(c.meta.endpoint);
    if (name && !name->trimmed().isEmpty())
        c.meta.name = name->trimmed();
    else if (!host.isEmpty())
        c.meta.name = host;
    else
        c.meta.name = QStringLiteral("Config %1").arg(_store.configs().size() + 1);
    c.meta.source = ConfigSource::imported;
    c.meta.createdAt = QDateTime::currentDateTimeUtc();
    c.text = checked.text;
    c.extra = Json::object();
    _store.put(c);
    configsChanged();
    done(configResult(c.meta));
}

void Commands::remove(const Json& args, Done& done) {
    QString id = configArg(_store, args).meta.id;
    if (_driver.state().configId == id)
        _driver.disconnectTunnel();
    _store.remove(id);
    configsChanged();
    done(Json::object());
}

void Commands::rename(const Json& args, Done& done) {
    StoredConfig c = configArg(_store, args);
    QString name = textArg(args, "name").trimmed();
    if (name.isEmpty())
        badArgs("the name must not be empty");
    c.meta.name = name;
    _store.put(c);
    configsChanged();
    done(configResult(c.meta));
}

void Commands::genkey(const Json&, Done& done) {
    KeyPair pair;
    try {
        pair = _keys.generate();
    } catch (const std::runtime_error& e) {
        throw CommandError("keygen_failed", e.what());
    }
    Json result = Json::object();
    result["key_id"] = sstr(pair.keyId);
    result["public_key"] = sstr(pair.publicKey);
    done(result);
}

void Commands::upsertAppConfig(const Json& args, Done& done) {
    QString remoteId = textArg(args, "remote_id");
    if (remoteId.trimmed().isEmpty())
        badArgs("\"remote_id\" must not be empty");
    QString name = optTextArg(args, "name").value_or(QStringLiteral("KavroVPN"));
    auto country = optTextArg(args, "country");
    auto city = optTextArg(args, "city");
    auto expires = optTextArg(args, "expires_at");
    auto keyId = optTextArg(args, "key_id");
    Json obfuscation = args.value("obfuscation", Json::object());
    if (!obfuscation.is_object())
        badArgs("\"obfuscation\" must be an object");

    const StoredConfig* existing = _store.findByRemoteId(remoteId);
    QString privateKey;
    if (keyId) {
        auto key = _keys.privateKey(*keyId);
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

    CheckedConf checked = buildAppConfig(args, privateKey);
    StoredConfig c;
    if (existing) {
        c = *existing;
    } else {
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
    else if (existing && existing->extra.is_object() && existing->extra.contains("key_id"))
        c.extra["key_id"] = existing->extra["key_id"];
    _store.put(c);
    configsChanged();
    done(configResult(c.meta));
}

void Commands::setRouting(const Json& args, Done& done) {
    auto mode = args.find("mode");
    if (mode != args.end()) {
        if (!mode->is_string())
            badArgs("\"mode\" must be all, except or only");
        std::string m = mode->get<std::string>();
        if (m != "all" && m != "except" && m != "only")
            badArgs("\"mode\" must be all, except or only", Json{{"mode", m}});
    }
    RoutingSettings settings;
    try {
        settings = RoutingSettings::fromJson(args);
    } catch (const ModelDecodeError& e) {
        badArgs(e.what());
    }
    for (const auto& rule : settings.rules) {
        if (!ruleKind(rule))
            badArgs("not a host name, address or subnet: " + rule.toStdString(),
                    Json{{"rule", rule.toStdString()}});
    }
    _store.setRouting(settings);
    _driver.applyRouting(settings);
    _emit("routing", routingStatus());
    done(Json::object());
}

void Commands::explain(const Json& args, Done& done) {
    QString host = textArg(args, "host").trimmed();
    if (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    auto answer = [](const Verdict& v) {
        Json r = Json::object();
        r["via"] = v.viaTunnel ? "vpn" : "direct";
        r["rule"] = v.rule ? Json(sstr(*v.rule)) : Json(nullptr);
        Json ips = Json::array();
        for (const auto& ip : v.ips)
            ips.push_back(sstr(ip));
        r["ips"] = std::move(ips);
        return r;
    };
    if (isIpAddress(host)) {
        done(answer(judge(_store.routing(), host, {host})));
        return;
    }
    if (!isHostName(host))
        badArgs("not a host name or IP address: " + host.toStdString(),
                Json{{"host", host.toStdString()}});
    // The rules in force when the answer comes are the ones that count.
    QPointer<Commands> self(this);
    _background.run<QStringList>([host] { return resolveHost(host); },
                                 [self, host, answer, done = std::move(done)](QStringList ips) {
                                     if (self)
                                         done(answer(judge(self->_store.routing(), host, ips)));
                                 });
}

void Commands::simFail(const Json& args, Done& done) {
    QString when = textArg(args, "when");
    TunnelError error;
    error.code = optTextArg(args, "code").value_or(QStringLiteral("handshake_timeout"));
    error.message = optTextArg(args, "message").value_or(QString());
    if (when == QLatin1String("connect")) {
        _sim->failNextConnect(error);
    } else if (when == QLatin1String("now")) {
        if (!_sim->failNow(error))
            throw CommandError("not_connected", "no tunnel is up or coming up");
    } else {
        badArgs("\"when\" must be connect or now");
    }
    done(Json::object());
}

} // namespace kavro
