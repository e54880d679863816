#pragma once

#include "command_error.h"
#include "core/json.h"
#include "pinger.h"
#include "service_limits.h"
#include "tunnel_control.h"

#include <QObject>
#include <functional>
#include <optional>
#include <string>

namespace kavro {

class Background;
class KeyStore;
class KillSwitch;
class DriverTestHooks;
class Store;
class TunnelDriver;
struct StoredConfig;
struct TunnelState;

// The service's commands. Each one answers through `done` exactly once, at once or later;
// a failure found before that is thrown as CommandError. Configurations and routing settings
// belong to the account that stored them: other accounts neither see nor change them (root
// may act on every configuration).
class Commands : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(Json result)>;
    // A failure found after run() returned (a failure before is thrown as CommandError).
    using Failed = std::function<void(const CommandError& error)>;
    // An event for the subscribers of `topic`: every one of them, or only those of `owner`.
    using EventSink = std::function<void(const std::string& topic, std::optional<AccountId> owner,
                                         const Json& data)>;

    // `testHooks` is the sim driver when the service was started for tests: its failure hooks
    // are offered then, and only then.
    Commands(Store& store, KeyStore& keys, TunnelDriver& driver, DriverTestHooks* testHooks,
             Background& background, const Limits& limits, EventSink emitEvent,
             QObject* parent = nullptr);

    void run(const Caller& caller, const std::string& cmd, const Json& args, Done done,
             Failed failed);
    // Who may change the machine's tunnel besides root (polkit unless told otherwise).
    void setControlMode(TunnelControl::Mode mode) { _control.setMode(mode); }
    // Offers the kill switch (announced in "hello" as the feature "killswitch").
    void setKillSwitch(KillSwitch* killSwitch) { _killSwitch = killSwitch; }
    // A tunnel state as the service reports it: with "blocked" where the kill switch holds
    // traffic back because the tunnel is not on.
    Json stateRecord(const TunnelState& state) const;
    // The tunnel's state now, as `caller` may see it: a new subscriber gets it first, so it
    // starts from a known state.
    Json currentState(const Caller& caller) const;
    // A state or stats record as `caller` may see it: whole for root and the account whose
    // tunnel it is; for every other account only the phase, its time and the error's code (no
    // configuration id, hosts or messages of someone else's configuration).
    Json publicView(const Caller& caller, const Json& record) const;
    // The account's routing status now: whether its routing is active and what of it the
    // driver cannot do.
    Json routingStatus(AccountId owner) const;

signals:
    // Whether traffic is blocked changed without a change of the tunnel's state.
    void blockingChanged();

private:
    void hello(const Caller& caller, Done& done);
    void connectTunnel(const Caller& caller, const Json& args, Done& done);
    void disconnectTunnel(const Caller& caller, Done& done);
    void ping(const Caller& caller, const Json& args, Done& done);
    void importConf(const Caller& caller, const Json& args, Done& done);
    void remove(const Caller& caller, const Json& args, Done& done);
    void rename(const Caller& caller, const Json& args, Done& done);
    void genkey(const Caller& caller, Done& done);
    void upsertAppConfig(const Caller& caller, const Json& args, Done& done);
    void setRouting(const Caller& caller, const Json& args, Done& done);
    void explain(const Caller& caller, const Json& args, Done& done);
    void simFail(const Json& args, Done& done);
    void setKillSwitchMode(const Caller& caller, const Json& args, Done& done);
    Json killSwitchStatus() const;
    // The kill switch armed for the tunnel's account, when it is on; CommandError otherwise.
    void armKillSwitch(AccountId owner);
    // Tunnel control is for root, the account whose tunnel is up or whose block holds, and
    // anyone while neither is.
    void checkTunnelControl(const Caller& caller) const;

    // Runs `action` once the caller may change the machine's tunnel; "forbidden" otherwise.
    // A failure after run() returned goes to `failed`.
    void controlled(const Caller& caller, const Failed& failed, std::function<void()> action);

    // The configuration named by "config_id" when the caller may act on it.
    const StoredConfig& configArg(const Caller& caller, const Json& args) const;
    // Room for one more configuration text of `size` characters (replacing `replaced`, if any)
    // for the caller's account, its login and all accounts together.
    void checkRoom(const Caller& caller, std::size_t size, const StoredConfig* replaced) const;
    void forgetKey(const StoredConfig& config);
    void configsChanged(AccountId owner);

    Store& _store;
    KeyStore& _keys;
    TunnelDriver& _driver;
    DriverTestHooks* _hooks; // failures tests may order; absent outside test rigs
    Background& _background;
    const Limits& _limits;
    EventSink _emit;
    AccountId _tunnelUid = 0; // who asked for the tunnel that is up or coming up
    KillSwitch* _killSwitch = nullptr;
    PingQueue _pings{PingQueue::Bounds()};
    TunnelControl _control{TunnelControl::Mode::polkit};
};

} // namespace kavro
