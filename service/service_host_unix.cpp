#include "service_host.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kavro {

namespace {

constexpr int kSpareDescriptors = 64; // state files, the listener, the pool's sockets

int gSignalPipe[2] = {-1, -1};

void onSignal(int) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(gSignalPipe[1], &c, 1);
}

} // namespace

QString defaultServiceAddress() {
    return QStringLiteral("/run/kavrovpn/kavrovpn.sock");
}

QString defaultStateDir() {
    return QStringLiteral("/var/lib/kavrovpn");
}

void prepareProcess(QCoreApplication& app) {
    // A client that hangs up while we write must not end the service.
    std::signal(SIGPIPE, SIG_IGN);
    // SIGTERM and SIGINT end the event loop through a pipe, the one thing a handler may do.
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] { app.quit(); });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

void fitConnectionLimit(Limits& limits, bool keepConnectionLimit) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return;
    if (rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
        ::getrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur == RLIM_INFINITY || keepConnectionLimit)
        return;
    const auto room = static_cast<long long>(rl.rlim_cur) - kSpareDescriptors;
    limits.maxConnections = static_cast<int>(std::clamp<long long>(room, 1, limits.maxConnections));
}

} // namespace kavro
