#pragma once

#include "core/json.h"

#include <QObject>
#include <functional>
#include <string>

namespace kavro {

class Background;
class KeyStore;
class SimDriver;
class Store;
class TunnelDriver;

// The service's commands. Each one answers through `done` exactly once, at once or later;
// a failure found before that is thrown as CommandError.
class Commands : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(Json result)>;
    using EventSink = std::function<void(const std::string& topic, const Json& data)>;

    // `sim` is the driver again when it is the sim driver, so its test hooks are offered.
    Commands(Store& store, KeyStore& keys, TunnelDriver& driver, SimDriver* sim,
             Background& background, EventSink emitEvent, QObject* parent = nullptr);

    void run(const std::string& cmd, const Json& args, Done done);
    // The tunnel's state now: a new subscriber gets it first, so it starts from a known state.
    Json currentState() const;
    // The routing status now: whether routing is active and what of it the driver cannot do.
    Json routingStatus() const;

private:
    void hello(const Json& args, Done& done);
    void connectTunnel(const Json& args, Done& done);
    void ping(const Json& args, Done& done);
    void importConf(const Json& args, Done& done);
    void remove(const Json& args, Done& done);
    void rename(const Json& args, Done& done);
    void genkey(const Json& args, Done& done);
    void upsertAppConfig(const Json& args, Done& done);
    void setRouting(const Json& args, Done& done);
    void explain(const Json& args, Done& done);
    void simFail(const Json& args, Done& done);
    void configsChanged();

    Store& _store;
    KeyStore& _keys;
    TunnelDriver& _driver;
    SimDriver* _sim;
    Background& _background;
    EventSink _emit;
};

} // namespace kavro
