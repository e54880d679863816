// One request line from any local account, through the service's whole request handling:
// envelope, limits, commands, storage. No crash, no leak, bounded memory.
#include "background.h"
#include "commands.h"
#include "keys.h"
#include "request.h"
#include "service_limits.h"
#include "sim_driver.h"
#include "store.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sched.h>
#include <unistd.h>

using namespace kavro;

namespace {

struct Service {
    Limits limits;
    Background background{4};
    std::unique_ptr<Store> store;
    std::unique_ptr<KeyStore> keys;
    std::unique_ptr<SimDriver> driver;
    std::unique_ptr<Commands> commands;
};

Service* gService = nullptr;
bool gOffline = false;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Pings and name lookups must never leave the machine: a network namespace of our own has
    // nothing but a loopback that is down.
    gOffline = ::unshare(CLONE_NEWNET) == 0;
    if (!gOffline)
        std::fprintf(stderr, "fuzz_service_request: no private network namespace (needs root); "
                             "ping, explain and connect are left out\n");
    static QCoreApplication app(*argc, *argv);
    // tmpfs when there is one: every change is fsynced.
    static char dir[] = "/dev/shm/kavro-fuzz-XXXXXX";
    static char fallback[] = "/tmp/kavro-fuzz-XXXXXX";
    const char* stateDir = ::mkdtemp(dir) ? dir : ::mkdtemp(fallback);
    if (!stateDir)
        std::abort();
    gService = new Service;
    gService->limits.maxConfigsPerUid = 16;
    gService->store = std::make_unique<Store>(QString::fromLocal8Bit(stateDir));
    gService->store->load();
    gService->keys =
        std::make_unique<KeyStore>(QString::fromLocal8Bit(stateDir) + QStringLiteral("/keys"));
    gService->driver = std::make_unique<SimDriver>(gService->background, 5, 5);
    gService->commands = std::make_unique<Commands>(
        *gService->store, *gService->keys, *gService->driver, gService->driver.get(),
        gService->background, gService->limits,
        [](const std::string&, std::optional<uid_t>, const Json& data) { (void)data.dump(); });
    // Every account may drive the tunnel here, so those commands are explored too.
    gService->commands->setControlMode(TunnelControl::Mode::anyAccount);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks the caller: root, a desktop user or another local account.
    static const uid_t kCallers[] = {0, 1000, 65534};
    Caller caller;
    caller.uid = kCallers[data[0] % 3];
    caller.pid = 1;
    caller.login = caller.uid;
    const QByteArray line(reinterpret_cast<const char*>(data + 1),
                          static_cast<qsizetype>(size - 1));
    if (!gOffline &&
        (line.contains("ping") || line.contains("explain") || line.contains("connect")))
        return 0;
    RequestContext context;
    context.caller = caller;
    context.send = [](const Json& message) {
        (void)message.dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    context.subscribe = [](std::set<std::string>) {};
    context.finished = [] {};
    handleRequestLine(line, context, *gService->commands, gService->limits.maxDepth);
    QCoreApplication::processEvents();
    return 0;
}
