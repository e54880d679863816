// The home screen's costs: one chart paint, and the UI thread's CPU while connected and idle.
#include "account/account_controller.h"
#include "account/secret_store.h"
#include "core/app_paths.h"
#include "core/app_settings.h"
#include "screens/home/home_page.h"
#include "screens/home/speed_chart_painter.h"
#include "support/service_process.h"
#include "tunnel/pipe_backend.h"
#include "tunnel/vpn_controller.h"

#include "support/coro.h"
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotimer.h>
#include <time.h>

using namespace kavro;
using namespace std::chrono_literals;

namespace {

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Runs the event loop, sleeping between events, for `ms`.
void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// 300 samples, one a second. Noisy: every sample anywhere in the range (the worst case, a
// line that zigzags over the full height); steady: a random walk of small steps.
QList<SpeedPoint> samples(bool noisy) {
    const QDateTime end = QDateTime::currentDateTime();
    QRandomGenerator random(42);
    QList<SpeedPoint> out;
    qint64 rx = 3'000'000, tx = 500'000;
    for (int i = 0; i < 300; ++i) {
        if (noisy) {
            rx = random.bounded(5'000'000);
            tx = random.bounded(1'000'000);
        } else {
            rx = std::clamp<qint64>(rx + random.bounded(-150000, 150000), 0, 5000000);
            tx = std::clamp<qint64>(tx + random.bounded(-30000, 30000), 0, 1000000);
        }
        out << SpeedPoint{end.addSecs(i - 299), rx, tx};
    }
    return out;
}

void BM_ChartPaint300(benchmark::State& state) {
    const bool noisy = state.range(0) != 0;
    state.SetLabel(noisy ? "noisy" : "steady");
    const SpeedChartPainter painter(samples(noisy));
    QImage image(QSize(780, 120), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        image.fill(Qt::transparent);
        QPainter p(&image);
        painter.paint(p, QSizeF(image.size()));
        p.end();
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_ChartPaint300)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A shown home screen over the real service sending one statistics event a second.
void BM_UiCpuConnectedIdle(benchmark::State& state) {
    test::ServiceProcess service({"--sim-step-ms", "100", "--stats-ms", "1000"});
    if (!service.start()) {
        state.SkipWithError("service did not start");
        return;
    }
    PipeBackend backend(service.target());
    VpnController vpn(&backend);
    test::run(vpn.init());
    VpnController::setInstance(&vpn);
    QTemporaryDir secrets;
    ApiAccountController account(
        &backend, QStringLiteral("http://127.0.0.1:9"),
        std::make_unique<KeyFileStore>(secrets.filePath("s.bin"), secrets.filePath("s.key")));
    test::run(account.init());
    AccountController::setInstance(&account);
    const QString conf =
        QStringLiteral("[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
                       "Address = 10.8.0.2/32\n\n[Peer]\nPublicKey = "
                       "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                       "Endpoint = 127.0.0.1:51820\nAllowedIPs = 0.0.0.0/0\n");
    test::run(vpn.import(conf, QStringLiteral("Bench")));

    {
        HomePage page;
        page.resize(1280, 800);
        page.show();
        test::run(vpn.connect());
        while (vpn.state().phase != TunnelPhase::on)
            spin(50);
        spin(3000); // the first samples and the settled layout

        const int seconds = int(state.range(0));
        for (auto _ : state) {
            const double cpu0 = threadCpuSeconds();
            QElapsedTimer wall;
            wall.start();
            spin(seconds * 1000);
            const double cpu = threadCpuSeconds() - cpu0;
            state.counters["ui_cpu_percent"] = 100.0 * cpu / (double(wall.elapsed()) / 1000.0);
            state.counters["chart_samples"] = double(vpn.history().size());
        }
    }
    test::run(vpn.disconnect());
    VpnController::setInstance(nullptr);
    AccountController::setInstance(nullptr);
}
BENCHMARK(BM_UiCpuConnectedIdle)
    ->Arg(5)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir home;
    AppPaths::initAt(home.path());
    AppSettings::instance()->resetToDefaults();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
