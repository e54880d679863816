// Round trip of one request to the real service, and event throughput into the controller.
#include "core/app_paths.h"
#include "support/scripted_service.h"
#include "support/service_process.h"
#include "tunnel/pipe_backend.h"
#include "tunnel/vpn_controller.h"

#include "support/coro.h"
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotimer.h>
#include <unistd.h>

using namespace kavro;

namespace {

void BM_RequestRoundTrip(benchmark::State& state) {
    test::ServiceProcess service;
    if (!service.start()) {
        state.SkipWithError("service did not start");
        return;
    }
    PipeBackend backend(service.target());
    test::run(backend.start());
    for (auto _ : state) {
        test::run([&]() -> QCoro::Task<> {
            for (int i = 0; i < 100; ++i)
                co_await backend.getRouting();
        }());
    }
    state.SetItemsProcessed(state.iterations() * 100);
    state.counters["us_per_request"] = benchmark::Counter(
        double(state.iterations()) * 100, benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
        benchmark::Counter::kIs1000);
}
BENCHMARK(BM_RequestRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatsEventsToController(benchmark::State& state) {
    constexpr int kEvents = 10000;
    test::ScriptedService service;
    service.setHandler(test::ScriptedService::helloThen([](const Json& r) {
        return test::ScriptedService::ok(r, Json::parse(R"({"configs":[]})"));
    }));
    PipeBackend backend(service.target());
    VpnController vpn(&backend);
    test::run(vpn.init());
    while (service.clientCount() < 2)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    QByteArray burst;
    for (int i = 0; i < kEvents; ++i)
        burst +=
            R"({"event":"stats","data":{"rx_bps":1000,"tx_bps":200,"rx_bytes":5,"tx_bytes":6}})"
            "\n";
    int seen = 0;
    QObject::connect(&vpn, &VpnController::changed, [&] { ++seen; });
    for (auto _ : state) {
        seen = 0;
        service.broadcast(burst);
        while (seen < kEvents)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_StatsEventsToController)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    AppPaths::initAt(home.path());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
