/*
 * Takes a client's named command, finds the work for it and answers through one of two callbacks
 * or an exception. Commands that change the machine's tunnel or its routing first pass an
 * authorization check that may answer later, while the others are handled at once within the call.
 * Handlers validate their arguments before they touch the store, the driver or the kill switch,
 * and report a refusal by throwing CommandError. The account that last brought the tunnel up is
 * remembered, and it decides who may switch the tunnel, whose routing settings reach it and who
 * sees its full state. The kill switch may be absent, in which case its commands are unknown and
 * its parts of the state are left out.
 */
#include "commands.h"

#include "awg/conf.h"
#include "background.h"
#include "command_args.h"
#include "conf_import.h"
#include "driver.h"
#include "keys.h"
#include "kill_switch.h"
#include "pinger.h"
#include "routing_rules.h"
#include "store.h"

#include <QPointer>
#include <set>

namespace kavro {

namespace {

constexpr const char* kServiceVersion = "1.0.0";
constexpr int kMaxRoutingEntries = 1000;
constexpr int kMaxRoutingText = 4096;

[[noreturn]] void forbidden(const std::string& message) {
    throw CommandError("forbidden", message);
}

// A tunnel that is still disconnecting counts as busy, so another account cannot take it over
// until it is down.
bool tunnelBusy(TunnelPhase phase) {
    return phase == TunnelPhase::connecting || phase == TunnelPhase::on ||
           phase == TunnelPhase::disconnecting;
}

// Routing entries end up in files and in the driver's rules: bounded, one line each.
void checkRoutingTexts(const QStringList& list, const char* member) {
    if (list.size() > kMaxRoutingEntries)
        throw CommandError("too_many_entries", std::string("\"") + member + "\" holds more than " +
                                                   std::to_string(kMaxRoutingEntries) + " entries");
    // The length is counted in UTF-16 units and the limit itself is allowed: an entry of 4096
    // passes, one of 4097 is refused.
    for (const QString& item : list) {
        if (item.size() > kMaxRoutingText || forbiddenCharLine(item, false))
            badArgs(std::string("\"") + member +
                    "\" holds an entry that is too long or has a "
                    "control character");
    }
}

} // namespace

Commands::Commands(Store& store, KeyStore& keys, TunnelDriver& driver, DriverTestHooks* testHooks,
                   Background& background, const Limits& limits, EventSink emitEvent,
                   QObject* parent)
    : QObject(parent), _store(store), _keys(keys), _driver(driver), _hooks(testHooks),
      _background(background), _limits(limits), _emit(std::move(emitEvent)) {}

// Runs the action once the check has answered, with two ways to report failure. If the answer
// comes while check() is still on the stack, exceptions travel up through run() to its caller; if
// it comes later, nobody is left there to catch them, so they go to failed instead.
void Commands::controlled(const Caller& caller, const Failed& failed,
                          std::function<void()> action) {
    auto inside = std::make_shared<bool>(true); // answered before check() returns
    // The answer may come after this object is gone; the guarded pointer then turns it into a
    // no-op.
    QPointer<Commands> self(this);
    _control.check(caller, [self, inside, failed, action = std::move(action)](bool allowed) {
        if (!self)
            return;
        const auto act = [&] {
            // Refusal is thrown from inside act(), so it takes the same route as any failure of
            // the action, at once or later.
            if (!allowed)
                forbidden("this account may not change the machine's tunnel (polkit action " +
                          std::string(TunnelControl::kAction) + ")");
            // Translated here as well as in run(), because run()'s own handler is no longer active
            // when the answer comes late.
            try {
                action();
            } catch (const StoreError& e) {
                throw CommandError("storage_failed", e.what());
            }
        };
        if (*inside) {
            act(); // the request's own handling reports what it throws
            return;
        }
        try {
            act();
        } catch (const CommandError& e) {
            failed(e);
        } catch (const std::exception& e) {
            // Nothing may escape into the code that delivers a late answer, so other exceptions
            // become an "internal" failure.
            failed(CommandError("internal", e.what()));
        }
    });
    *inside = false;
}

// Errors found during this call are thrown to the caller; failed is used only for controlled
// commands whose authorization answers later. For those, caller, args and done are copied into the
// action, since the references passed in may be gone by then. A kill switch or test command whose
// backing object is absent falls through to unknown_command.
void Commands::run(const Caller& caller, const std::string& cmd, const Json& args, Done done,
                   Failed failed) {
    try {
        if (cmd == "hello")
            hello(caller, done);
        else if (cmd == "list")
            done(Json{{"configs", _store.metaList(caller.uid)}});
        else if (cmd == "connect")
            controlled(caller, failed,
                       [this, caller, args, done]() mutable { connectTunnel(caller, args, done); });
        else if (cmd == "disconnect")
            controlled(caller, failed,
                       [this, caller, done]() mutable { disconnectTunnel(caller, done); });
        else if (cmd == "ping")
            ping(caller, args, done);
        else if (cmd == "import_conf")
            importConf(caller, args, done);
        else if (cmd == "remove")
            remove(caller, args, done);
        else if (cmd == "rename")
            rename(caller, args, done);
        else if (cmd == "genkey")
            genkey(caller, done);
        else if (cmd == "upsert_app_config")
            upsertAppConfig(caller, args, done);
        else if (cmd == "get_routing")
            done(_store.routing(caller.uid).toJson());
        else if (cmd == "set_routing")
            controlled(caller, failed,
                       [this, caller, args, done]() mutable { setRouting(caller, args, done); });
        else if (cmd == "explain")
            explain(caller, args, done);
        else if (cmd == "set_killswitch" && _killSwitch)
            controlled(caller, failed, [this, caller, args, done]() mutable {
                setKillSwitchMode(caller, args, done);
            });
        else if (cmd == "get_killswitch" && _killSwitch)
            done(killSwitchStatus());
        else if (cmd == "sim_fail" && _hooks)
            simFail(args, done);
        else
            throw CommandError("unknown_command", "unknown command " + cmd);
    } catch (const StoreError& e) {
        throw CommandError("storage_failed", e.what());
    }
}

// Root may use any account's configuration; others only their own. The result is a reference to
// what the store found, not a copy.
const StoredConfig& Commands::configArg(const Caller& caller, const Json& args) const {
    QString id = textArg(args, "config_id");
    const StoredConfig* c = _store.find(id);
    // Another account's configuration is reported exactly like a missing one.
    if (!c || (c->owner != caller.uid && !caller.isRoot()))
        throw CommandError("config_not_found", "no config with id " + id.toStdString(),
                           Json{{"config_id", id.toStdString()}});
    return *c;
}

// Sends the owner's whole list, not a difference, so a client can simply replace what it had.
void Commands::configsChanged(AccountId owner) {
    _emit("configs", owner, _store.metaList(owner));
}

// Reads the settings back from the store, so it must run after they are saved. The split_driver
// error concerns "except" mode with at least one program listed; it is a notice beside "active",
// and the settings stay in force.
Json Commands::routingStatus(AccountId owner) const {
    const RoutingSettings routing = _store.routing(owner);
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

Json Commands::stateRecord(const TunnelState& state) const {
    Json record = state.toJson();
    // Armed but not yet on means traffic is held: while connecting, "blocked" is true, and once
    // the phase is on it turns false although the kill switch stays armed.
    if (_killSwitch)
        record["blocked"] = _killSwitch->armed() && state.phase != TunnelPhase::on;
    return record;
}

Json Commands::currentState(const Caller& caller) const {
    return publicView(caller, stateRecord(_driver.state()));
}

// Root and the account that last connected get the record unchanged. Others learn that a tunnel
// exists and its phase, but not which configuration it uses or what an error said.
Json Commands::publicView(const Caller& caller, const Json& record) const {
    if (caller.isRoot() || caller.uid == _tunnelUid || !record.is_object())
        return record;
    Json out = Json::object();
    for (const char* kept : {"state", "since", "blocked"})
        if (record.contains(kept))
            out[kept] = record[kept];
    // The member is kept with a null value, so the record has the same shape for every account.
    if (record.contains("config_id"))
        out["config_id"] = nullptr;
    // Only the error's code is passed on; the message is blanked because it may tell something
    // about the other account's setup.
    if (auto error = record.find("error"); error != record.end())
        out["error"] = error->is_object()
                           ? Json{{"code", error->value("code", std::string())}, {"message", ""}}
                           : Json(nullptr);
    return out;
}

void Commands::hello(const Caller& caller, Done& done) {
    Json result = Json::object();
    result["state"] = currentState(caller);
    result["service_version"] = kServiceVersion;
    result["driver"] = sstr(_driver.name());
    Json features = Json::array();
    // Announced under the same condition that lets run() accept the kill switch commands, so a
    // client can tell beforehand whether they exist.
    if (_killSwitch)
        features.push_back("killswitch");
    result["features"] = std::move(features);
    done(result);
}

// Called by each handler that switches the tunnel or the kill switch, before it changes anything.
// Root passes both tests.
void Commands::checkTunnelControl(const Caller& caller) const {
    if (caller.isRoot())
        return;
    // The tunnel carries one account's traffic; switching it away is that account's call.
    if (tunnelBusy(_driver.state().phase) && _tunnelUid != caller.uid)
        forbidden("another account's tunnel is up");
    // Needed besides the phase test, as the block can outlast the tunnel: with the tunnel off but
    // the switch still armed by account 1000, account 1001 is refused here.
    if (_killSwitch && _killSwitch->armedBy() && *_killSwitch->armedBy() != caller.uid)
        forbidden("another account's kill switch holds the traffic");
}

// Does nothing when the switch is absent or turned off, so callers need not ask first. Failure
// throws, which stops whatever the caller meant to do next. Calling it again while armed passes on
// the owner's current "lan" choice.
void Commands::armKillSwitch(AccountId owner) {
    if (!_killSwitch || !_killSwitch->enabled())
        return;
    QString why;
    if (!_killSwitch->arm(owner, _store.routing(owner).sets.contains(QStringLiteral("lan")), &why))
        throw CommandError("killswitch_failed",
                           "cannot block traffic outside the tunnel: " + why.toStdString());
}

// Needs a kill switch to exist; run() tests for it before dispatching here. "enabled" is the
// chosen setting and "armed" whether the block is in force, so the first can be true while the
// second is false.
Json Commands::killSwitchStatus() const {
    return Json{{"enabled", _killSwitch->enabled()}, {"armed", _killSwitch->armed()}};
}

// Arms for the account whose tunnel is up, not for the caller: root may turn the switch on while
// another account is connected, and that account must still be able to disconnect.
void Commands::setKillSwitchMode(const Caller& caller, const Json& args, Done& done) {
    const auto enabled = args.find("enabled");
    if (enabled == args.end() || !enabled->is_boolean())
        badArgs("\"enabled\" must be true or false");
    checkTunnelControl(caller);
    QString why;
    if (!_killSwitch->setEnabled(enabled->get<bool>(), &why))
        throw CommandError("killswitch_failed", why.toStdString());
    // Turned on with a tunnel up or on its way: it holds from now on.
    if (_killSwitch->enabled() && tunnelBusy(_driver.state().phase))
        armKillSwitch(_tunnelUid);
    emit blockingChanged();
    done(killSwitchStatus());
}

// The order matters: permission and configuration checks first, then the block, then the tunnel.
// The block and the routing follow the caller, while the limits on port and addresses follow the
// configuration's owner.
void Commands::connectTunnel(const Caller& caller, const Json& args, Done& done) {
    const StoredConfig& c = configArg(caller, args);
    checkTunnelControl(caller);
    // Stored before this rule, or by root for someone else: checked again where it matters.
    try {
        const AwgConf conf = parseConf(c.text.toStdString());
        // Judged by owner and not by caller, so a configuration of an ordinary account gets no
        // extra rights when root connects it.
        checkListenPort(conf, c.owner == 0);
        // An account's tunnel must not take an address that the machine's other users reach.
        if (c.owner != 0) {
            if (auto why = _driver.addressProblem(conf.interface.addresses))
                throw CommandError("invalid_config", why->toStdString(), Json{{"key", "Address"}});
        }
    } catch (const AwgConfError&) {
        // The driver reports a text it cannot read in its own words.
    }
    // Fail closed: no tunnel attempt without the block the user asked for.
    armKillSwitch(caller.uid);
    // Set only after every check has passed, so a refused attempt leaves the previous account in
    // place, and before the driver starts, so that state shown from then on is judged against the
    // new account.
    _tunnelUid = caller.uid;
    // The tunnel follows the routing settings of the account that brings it up.
    _driver.connectTunnel(
        TunnelTarget{c.meta.id, c.meta.endpoint, c.text, _store.routing(caller.uid)});
    done(Json::object());
}

void Commands::disconnectTunnel(const Caller& caller, Done& done) {
    checkTunnelControl(caller);
    // The user's own disconnect is the one thing that lifts the block; lifted first, so the
    // state that follows says so.
    if (_killSwitch && _killSwitch->armed()) {
        QString why;
        if (!_killSwitch->disarm(&why))
            throw CommandError("killswitch_failed", why.toStdString());
        // With no tunnel to take down there is no phase change to carry the news, so the lifted
        // block is announced by itself.
        if (!tunnelBusy(_driver.state().phase))
            emit blockingChanged();
    }
    _driver.disconnectTunnel();
    done(Json::object());
}

// Builds two lists of equal length, ids and hosts, and relies on the results coming back in the
// same order. For the ids a, a, b it asks for two hosts, and results[1] belongs to b.
void Commands::ping(const Caller& caller, const Json& args, Done& done) {
    auto ids = args.find("config_ids");
    if (ids == args.end() || !ids->is_array())
        badArgs("\"config_ids\" must be an array of text");
    std::vector<std::string> idList;
    std::vector<std::string> hosts;
    std::set<std::string> seen;
    for (const auto& id : *ids) {
        if (!id.is_string())
            badArgs("\"config_ids\" must be an array of text");
        if (!seen.insert(id.get<std::string>()).second)
            continue; // each configuration is measured once per request
        // Tested after the insert and only for new ids, so repeats cost nothing: with a limit of
        // 3, the fourth distinct id is refused.
        if (seen.size() > static_cast<std::size_t>(_limits.maxPingIds))
            throw CommandError("too_many_ids", "at most " + std::to_string(_limits.maxPingIds) +
                                                   " configs per ping");
        idList.push_back(id.get<std::string>());
        // An unknown id, or another account's, simply has no answer.
        const StoredConfig* c = _store.find(qstr(idList.back()));
        const bool visible = c && (c->owner == caller.uid || caller.isRoot());
        // A hidden or unknown id still takes its place in the list; skipping it would shift later
        // results onto the wrong ids.
        hosts.push_back(visible ? endpointHost(c->meta.endpoint).toStdString() : std::string());
    }
    _pings.pingAll(caller.uid, hosts, caller.connection,
                   [idList, done = std::move(done)](std::vector<std::optional<double>> results) {
                       Json list = Json::array();
                       for (std::size_t i = 0; i < idList.size(); ++i) {
                           Json item = Json::object();
                           item["config_id"] = idList[i];
                           item["ping_ms"] =
                               results[i] ? Json(roundMs(*results[i])) : Json(nullptr);
                           list.push_back(std::move(item));
                       }
                       done(Json{{"results", std::move(list)}});
                   });
}

// Everything is checked before the first change, so bad arguments leave the stored settings, the
// running tunnel and the block as they were.
void Commands::setRouting(const Caller& caller, const Json& args, Done& done) {
    // Looked at ahead of the full decoding to give a precise message; a missing mode is left to
    // fromJson.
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
    checkRoutingTexts(settings.apps, "apps");
    checkRoutingTexts(settings.rules, "rules");
    checkRoutingTexts(settings.sets, "sets");
    for (const auto& rule : settings.rules) {
        if (!ruleKind(rule))
            badArgs("not a host name, address or subnet: " + rule.toStdString(),
                    Json{{"rule", rule.toStdString()}});
    }
    _store.setRouting(caller.uid, settings, caller.login);
    // A tunnel that is up follows its own account's settings only.
    if (tunnelBusy(_driver.state().phase) && _tunnelUid == caller.uid)
        _driver.applyRouting(settings);
    // The block follows the "lan" choice of the account that armed it.
    if (_killSwitch && _killSwitch->armedBy() == caller.uid)
        armKillSwitch(caller.uid);
    // Comes after the store has the new settings, because routingStatus() reads them from there.
    _emit("routing", caller.uid, routingStatus(caller.uid));
    done(Json::object());
}

// The answer is read off the routes the tunnel holds while this account's tunnel is set up,
// else off the routes it would hold for a configuration that sends everything.
void Commands::explain(const Caller& caller, const Json& args, Done& done) {
    QString host = textArg(args, "host").trimmed();
    // A fully qualified name may end in a dot: "example.com." is looked up and matched as
    // "example.com". Only one dot is removed.
    if (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    if (!isIpAddress(host) && !isHostName(host))
        badArgs("not a host name or IP address: " + host.toStdString(),
                Json{{"host", host.toStdString()}});
    QPointer<Commands> self(this);
    const AccountId uid = caller.uid;
    // The rules in force when the answer comes are the ones that count.
    auto answer = [self, uid, host](const QStringList& ips) {
        std::optional<RoutePlan> plan;
        if (tunnelBusy(self->_driver.state().phase) && self->_tunnelUid == uid)
            plan = self->_driver.routePlan();
        if (!plan)
            plan = planRoutes(wholeInternet(), self->_store.routing(uid), {});
        // Qualified because the member function of the same name would hide the free one.
        const Verdict v = kavro::explain(*plan, host, ips, self->_driver.ownRoutes());
        Json r = Json::object();
        r["via"] = v.viaTunnel ? "vpn" : "direct";
        r["rule"] = v.rule ? Json(sstr(*v.rule)) : Json(nullptr);
        Json list = Json::array();
        for (const auto& ip : v.ips)
            list.push_back(sstr(ip));
        r["ips"] = std::move(list);
        return r;
    };
    // An address needs no lookup, so it is answered within this call.
    if (isIpAddress(host)) {
        done(answer({host}));
        return;
    }
    // Name resolution blocks, so it runs on the pool, and the answer is computed back on the
    // thread that owns _background. The object may have been destroyed meanwhile, hence the test
    // of self before answering.
    _background.run<QStringList>([host] { return resolveHost(host); },
                                 [self, answer, done = std::move(done)](QStringList ips) {
                                     if (self)
                                         done(answer(ips));
                                 });
}

// Reached only when test hooks exist, as run() checks. "connect" prepares a failure for the next
// attempt and succeeds even with no tunnel; "now" needs one to break and otherwise reports
// not_connected.
void Commands::simFail(const Json& args, Done& done) {
    QString when = textArg(args, "when");
    TunnelError error;
    error.code = optTextArg(args, "code").value_or(QStringLiteral("handshake_timeout"));
    error.message = optTextArg(args, "message").value_or(QString());
    if (when == QLatin1String("connect")) {
        _hooks->failNextConnect(error);
    } else if (when == QLatin1String("now")) {
        if (!_hooks->failNow(error))
            throw CommandError("not_connected", "no tunnel is up or coming up");
    } else {
        badArgs("\"when\" must be connect or now");
    }
    done(Json::object());
}

} // namespace kavro
