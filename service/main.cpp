// kavrovpn-service: the tunnel service for Linux, and on Windows for tests and demos. It keeps
// the configurations, answers the app's commands on a Unix socket (a named pipe on Windows) and
// drives tunnels through a driver.
#include "background.h"
#include "commands.h"
#include "drivers.h"
#include "fs_util.h"
#include "keys.h"
#include "kill_switch.h"
#include "server.h"
#include "service_host.h"
#include "service_limits.h"
#include "store.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

using namespace kavro;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kavrovpn-service"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    prepareProcess(app);

    QStringList driverNames;
    for (const DriverEntry& e : driverEntries())
        driverNames << e.name;
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("KavroVPN tunnel service"));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("socket"),
         QStringLiteral("Unix socket (on Windows, named pipe) to listen on."),
         QStringLiteral("path"), defaultServiceAddress()},
        {QStringLiteral("state-dir"), QStringLiteral("Folder for configurations and keys."),
         QStringLiteral("dir"), defaultStateDir()},
        {QStringLiteral("driver"),
         QStringLiteral("Tunnel driver: %1 (the first one this machine can run by default).")
             .arg(driverNames.join(QStringLiteral(", "))),
         QStringLiteral("name")},
        {QStringLiteral("stats-ms"), QStringLiteral("Interval of traffic statistics."),
         QStringLiteral("ms"), QStringLiteral("1000")},
        {QStringLiteral("tunnel-control"),
         QStringLiteral("Who besides root may change the tunnel: polkit (default; its action "
                        "com.kavrovpn.tunnel.control decides) or any-account (every local "
                        "account, for test rigs and demos)."),
         QStringLiteral("who"), QStringLiteral("polkit")},
    });
    addLimitOptions(parser);
    for (const DriverEntry& e : driverEntries())
        e.addOptions(parser);
    parser.process(app);

    const DriverEntry* driverEntry = findDriver(parser.value(QStringLiteral("driver")));
    if (!driverEntry) {
        std::fprintf(stderr, "kavrovpn-service: unknown driver %s (available: %s)\n",
                     qPrintable(parser.value(QStringLiteral("driver"))),
                     qPrintable(driverNames.join(QStringLiteral(", "))));
        return 2;
    }
    const int statsMs = positiveOption(parser, "stats-ms", 1000);
    const QString stateDir = parser.value(QStringLiteral("state-dir"));
    const QString socketPath = parser.value(QStringLiteral("socket"));

    Limits limits = limitsFromOptions(parser);

    // Private keys live here: the service's own and nobody else's to write, or no start.
    QString unsafe;
    if (!checkStateDir(stateDir, &unsafe)) {
        std::fprintf(stderr, "kavrovpn-service: %s\n", qPrintable(unsafe));
        return 1;
    }
    Store store(stateDir);
    try {
        store.load();
    } catch (const StoreError& e) {
        std::fprintf(stderr, "kavrovpn-service: %s\n", e.what());
        return 1;
    }
    KeyStore keys(stateDir + QStringLiteral("/keys"));

    Background background;
    std::unique_ptr<TunnelDriver> driverOwner = driverEntry->create(background, parser, statsMs);
    TunnelDriver& driver = *driverOwner;
    Server server(limits);
    const bool testHooks = parser.isSet(QStringLiteral("test-hooks"));
    Commands commands(store, keys, driver, testHooks ? driver.testHooks() : nullptr, background,
                      limits,
                      [&server](const std::string& topic, std::optional<AccountId> owner,
                                const Json& data) { server.broadcast(topic, owner, data); });
    server.setCommands(&commands);
    const QString control = parser.value(QStringLiteral("tunnel-control"));
    if (control == QLatin1String("any-account")) {
        commands.setControlMode(TunnelControl::Mode::anyAccount);
        std::fprintf(stderr, "kavrovpn-service: every local account may change the tunnel\n");
    } else if (control != QLatin1String("polkit")) {
        std::fprintf(stderr, "kavrovpn-service: --tunnel-control is polkit or any-account\n");
        return 2;
    }
    // Every account sees that a tunnel is up; only its own account sees what it is.
    const auto view = [&commands](const Caller& caller, const Json& record) {
        return commands.publicView(caller, record);
    };
    QObject::connect(&driver, &TunnelDriver::stateChanged, &server,
                     [&server, &commands, view](const TunnelState& s) {
                         server.broadcastEach("state", commands.stateRecord(s), view);
                     });
    QObject::connect(&commands, &Commands::blockingChanged, &server,
                     [&server, &commands, &driver, view] {
                         server.broadcastEach("state", commands.stateRecord(driver.state()), view);
                     });
    // The kill switch needs a driver with a tunnel of its own and nftables; elsewhere it is not
    // announced.
    std::unique_ptr<KillSwitch> killSwitch =
        driver.makeKillSwitch(stateDir + QStringLiteral("/killswitch.json"));
    if (killSwitch && killSwitch->available())
        commands.setKillSwitch(killSwitch.get());
    else if (killSwitch)
        std::fprintf(stderr, "kavrovpn-service: no nftables here: no kill switch\n");
    // Counters and the round-trip time name nothing of the configuration: everyone gets them.
    QObject::connect(&driver, &TunnelDriver::statsReady, &server, [&server](const Json& stats) {
        server.broadcast("stats", std::nullopt, stats);
    });

    QString error;
    if (!server.listen(socketPath, &error)) {
        std::fprintf(stderr, "kavrovpn-service: %s\n", qPrintable(error));
        return 1;
    }
    // Only now that no other service answers on our socket is what we find ours to remove.
    driver.removeLeftovers();
    if (killSwitch && killSwitch->available())
        killSwitch->adoptAtStart();
    std::printf("listening on %s\n", qPrintable(socketPath));
    std::fflush(stdout);
    return app.exec();
}
