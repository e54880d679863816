#pragma once

// The real service with the WireGuard driver in the lab's client namespace, and the few steps
// every tunnel test takes with it.

#include "service_harness.h"
#include "support/service_process.h"
#include "support/wg_lab.h"

#include <memory>

namespace kavro::test {

inline constexpr int kUpMs = 10000;

// Builds the lab in `lab` for a suite's initTestCase; skips the suite when this machine cannot
// have one (no root, no namespaces), fails it on any other problem.
#define KAVRO_SET_UP_WG_LAB(lab)                                                                   \
    do {                                                                                           \
        lab = std::make_unique<::kavro::test::WgLab>();                                            \
        QString skip_, error_;                                                                     \
        if (!lab->setUp(&skip_, &error_)) {                                                        \
            if (!skip_.isEmpty())                                                                  \
                QSKIP(qPrintable(QStringLiteral("needs network namespaces: ") + skip_));           \
            QFAIL(qPrintable(error_));                                                             \
        }                                                                                          \
    } while (false)

// The next "state" event whose phase is one of `phases`; earlier ones are skipped. On time-out
// a state named "timed out".
inline Json waitForPhase(Client& c, const QStringList& phases, int timeoutMs = kUpMs) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        Json s = c.event("state", timeoutMs - int(t.elapsed()));
        if (s.is_discarded())
            break;
        if (phases.contains(str(s["state"])))
            return s;
    }
    return Json{{"state", "timed out"}};
}

// Sends a command without waiting for its reply: the state events it causes come before the
// reply, and Client::call would skip them.
inline void send(Client& c, const std::string& cmd, const Json& args = Json::object()) {
    static int id = 1000;
    c.sendLine(QByteArray::fromStdString(Json{{"id", ++id}, {"cmd", cmd}, {"args", args}}.dump()));
}

inline std::unique_ptr<ServiceProcess> wgService(const WgLab& lab,
                                                 const char* handshakeTimeoutMs = "1500") {
    return std::make_unique<ServiceProcess>(
        QStringList{"--wg-interface", lab.clientInterface(), "--handshake-timeout-ms",
                    handshakeTimeoutMs, "--resolve-timeout-ms", "1500", "--stats-ms", "300"},
        QStringLiteral("wg"), lab.inClient());
}

// Starts `svc`, imports `conf` (the lab's own when empty), connects and waits for "on"; the
// client is subscribed. The configuration's id, or empty on failure.
inline QString bringUp(const WgLab& lab, ServiceProcess& svc, std::unique_ptr<Client>& c,
                       const QString& conf = {}) {
    if (!svc.start())
        return {};
    c = std::make_unique<Client>(svc.socketPath());
    c->subscribe();
    const QString text = conf.isEmpty() ? lab.clientConf() : conf;
    Json r = c->call("import_conf", {{"text", text.toStdString()}});
    QString id = str(r["result"]["config"]["id"]);
    send(*c, "connect", {{"config_id", id.toStdString()}});
    Json s = waitForPhase(*c, {"on", "error"});
    if (str(s["state"]) != QLatin1String("on")) {
        qWarning("not on: %s\n%s", s.dump().c_str(), svc.log().constData());
        return {};
    }
    return id;
}

// A configuration for the lab's server with nothing but the server's own address through the
// tunnel and no keepalive: nothing flows unless someone sends.
inline QString quietConf(const WgLab& lab) {
    return lab.clientConf({}, QString::fromLatin1(WgLab::kServerTunnel) + "/32");
}

} // namespace kavro::test
