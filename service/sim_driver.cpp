#include "sim_driver.h"

#include "drivers.h"
#include "service_limits.h"

#include <cstdio>

namespace kavro {

namespace {

constexpr qint64 kHandshakeEverySecs = 120; // how often a live tunnel renews its handshake

} // namespace

SimDriver::SimDriver(Background& background, int stepMs, int statsMs, QObject* parent)
    : TunnelDriver(background, parent) {
    _step.setSingleShot(true);
    _step.setInterval(stepMs);
    connect(&_step, &QTimer::timeout, this, &SimDriver::stepDone);
    _statsTimer.setInterval(statsMs);
    connect(&_statsTimer, &QTimer::timeout, this, &SimDriver::emitStats);
    std::fprintf(stderr, "kavrovpn-service: sim driver: traffic figures are simulated\n");
    std::fflush(stderr);
}

DriverEntry SimDriver::entry() {
    DriverEntry e;
    e.name = QStringLiteral("sim");
    e.addOptions = [](QCommandLineParser& parser) {
        parser.addOptions({
            {QStringLiteral("sim-step-ms"),
             QStringLiteral("Time the sim driver spends connecting or disconnecting."),
             QStringLiteral("ms"), QStringLiteral("800")},
            {QStringLiteral("sim-without-app-exclusions"),
             QStringLiteral("The sim driver acts as a driver that cannot exclude programs.")},
        });
    };
    e.available = [] { return true; };
    e.create = [](Background& background, const QCommandLineParser& args,
                  int statsMs) -> std::unique_ptr<TunnelDriver> {
        auto sim = std::make_unique<SimDriver>(background, positiveOption(args, "sim-step-ms", 800),
                                               statsMs);
        sim->setExcludesApps(!args.isSet(QStringLiteral("sim-without-app-exclusions")));
        return sim;
    };
    return e;
}

void SimDriver::bringUp(const TunnelTarget&) {
    _statsTimer.stop();
    _goingUp = true;
    _step.start();
}

void SimDriver::bringDown() {
    _statsTimer.stop();
    _goingUp = false;
    _step.start();
}

void SimDriver::failNextConnect(const TunnelError& error) {
    _failNext = error;
}

bool SimDriver::failNow(const TunnelError& error) {
    const TunnelPhase phase = state().phase;
    if (phase == TunnelPhase::off || phase == TunnelPhase::error)
        return false;
    _step.stop();
    _statsTimer.stop();
    reportFailure(error);
    return true;
}

void SimDriver::stepDone() {
    if (!_goingUp) {
        reportDown();
        return;
    }
    if (_failNext) {
        reportFailure(*std::exchange(_failNext, std::nullopt));
        return;
    }
    _rxBytes = 0;
    _txBytes = 0;
    _handshakeAt = QDateTime::currentDateTimeUtc();
    reportOn();
    _statsTimer.start();
}

void SimDriver::emitStats() {
    if (state().phase != TunnelPhase::on)
        return;
    const double seconds = _statsTimer.interval() / 1000.0;
    std::uniform_int_distribution<qint64> rx(20'000, 400'000);
    std::uniform_int_distribution<qint64> tx(5'000, 80'000);
    TunnelStats stats;
    stats.rxBps = rx(_rng);
    stats.txBps = tx(_rng);
    // Always grows, even at tiny intervals.
    _rxBytes += static_cast<qint64>(stats.rxBps * seconds) + 1;
    _txBytes += static_cast<qint64>(stats.txBps * seconds) + 1;
    stats.rxBytes = _rxBytes;
    stats.txBytes = _txBytes;
    const auto now = QDateTime::currentDateTimeUtc();
    if (_handshakeAt.secsTo(now) >= kHandshakeEverySecs)
        _handshakeAt = now;
    stats.handshakeAt = _handshakeAt;
    publishStats(stats);
}

} // namespace kavro
