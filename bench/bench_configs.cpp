// The Configs screen's costs with many stored configurations: entering it, scrolling its list,
// and one large file imported through the panel.
#include "account/account_controller.h"
#include "account/secret_store.h"
#include "core/app_paths.h"
#include "core/app_settings.h"
#include "screens/configs/config_card.h"
#include "screens/configs/configs_page.h"
#include "screens/configs/import_panel.h"
#include "screens/configs/import_steps.h"
#include "support/coro.h"
#include "support/service_process.h"
#include "tunnel/pipe_backend.h"
#include "tunnel/vpn_controller.h"

#include <QApplication>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QMimeData>
#include <QRandomGenerator>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <time.h>

using namespace kavro;
using namespace std::chrono_literals;

namespace {

double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// A configuration with keys of its own, so the service stores every one.
QString uniqueConf(int n, qsizetype padTo = 0) {
    QByteArray key(32, '\0');
    QRandomGenerator(quint32(n + 1)).fillRange(reinterpret_cast<quint32*>(key.data()), 8);
    QString text =
        QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.%2.%3.2/32\n\n[Peer]\n"
                       "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                       "Endpoint = 127.0.0.1:%4\nAllowedIPs = 0.0.0.0/0\n")
            .arg(QString::fromLatin1(key.toBase64()))
            .arg(n / 250)
            .arg(n % 250)
            .arg(20000 + n);
    while (text.size() + 64 <= padTo)
        text += QStringLiteral("# ") + QString(61, QLatin1Char('x')) + QLatin1Char('\n');
    return text;
}

// Runs the event loop for `ms`.
void spinFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until `done` holds; false when it still does not after 30 s.
template <typename F>
bool spinUntil(F done) {
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > 30000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Counts paint events reaching a widget.
struct PaintWatch : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// The service with `count` stored configurations behind the controllers' instances.
struct World {
    // 500 configurations are more than one account may keep by default.
    test::ServiceProcess service{
        {"--sim-step-ms", "100", "--stats-ms", "1000", "--max-configs-per-uid", "1000"}};
    std::unique_ptr<PipeBackend> backend;
    std::unique_ptr<VpnController> vpn;
    QTemporaryDir secrets;
    std::unique_ptr<ApiAccountController> account;

    bool start(int count) {
        if (!service.start())
            return false;
        backend = std::make_unique<PipeBackend>(service.target());
        vpn = std::make_unique<VpnController>(backend.get());
        test::run(vpn->init());
        for (int i = 0; i < count; ++i)
            test::run(backend->importConf(uniqueConf(i), QStringLiteral("Config %1").arg(i)));
        test::run(vpn->reload());
        VpnController::setInstance(vpn.get());
        account = std::make_unique<ApiAccountController>(
            backend.get(), QStringLiteral("http://127.0.0.1:9"),
            std::make_unique<KeyFileStore>(secrets.filePath("s.bin"), secrets.filePath("s.key")));
        test::run(account->init());
        AccountController::setInstance(account.get());
        return vpn->configs().size() == count;
    }
    ~World() {
        spinFor(1500); // requests the screens started (ping refreshes) end before their client
        VpnController::setInstance(nullptr);
        AccountController::setInstance(nullptr);
    }
};

// From creating the section to its first painted frame.
void BM_EnterConfigs(benchmark::State& state) {
    World world;
    if (!world.start(int(state.range(0)))) {
        state.SkipWithError("the service did not take every configuration");
        return;
    }
    for (auto _ : state) {
        QElapsedTimer wall;
        wall.start();
        auto* page = new ConfigsPage;
        page->resize(1280, 800);
        PaintWatch watch;
        page->cards().front()->installEventFilter(&watch);
        page->show();
        spinUntil([&] { return watch.paints > 0; });
        state.SetIterationTime(double(wall.nsecsElapsed()) / 1e9);
        delete page;
        QCoreApplication::processEvents(); // the ping refresh the page asked for
    }
    state.counters["configs"] = double(world.vpn->configs().size());
}
BENCHMARK(BM_EnterConfigs)->Arg(500)->UseManualTime()->Unit(benchmark::kMillisecond);

// One wheel step of the list: the scroll and the repaint it causes, in UI-thread time.
void BM_ScrollStep(benchmark::State& state) {
    World world;
    if (!world.start(int(state.range(0)))) {
        state.SkipWithError("the service did not take every configuration");
        return;
    }
    ConfigsPage page;
    page.resize(1280, 800);
    page.show();
    spinUntil([&] { return page.isVisible(); });
    QCoreApplication::processEvents();
    QScrollBar* bar = page.findChild<QScrollArea*>()->verticalScrollBar();
    const int step = bar->singleStep() * 3;
    int direction = 1;
    for (auto _ : state) {
        const double cpu0 = threadCpuMs();
        if (bar->value() + step > bar->maximum() || bar->value() - step < 0)
            direction = bar->value() + step > bar->maximum() ? -1 : 1;
        bar->setValue(bar->value() + direction * step);
        QCoreApplication::processEvents();
        state.SetIterationTime((threadCpuMs() - cpu0) / 1e3);
    }
}
BENCHMARK(BM_ScrollStep)->Arg(500)->UseManualTime()->Unit(benchmark::kMillisecond);

// A 256 KiB file dropped on the panel until its card is on screen, and the service's share
// (the same import straight through the service client).
void BM_DropLargeFile(benchmark::State& state) {
    World world;
    if (!world.start(0)) {
        state.SkipWithError("service did not start");
        return;
    }
    QTemporaryDir dir;
    ConfigsPage page;
    page.resize(1280, 800);
    page.show();
    QCoreApplication::processEvents();
    int n = 1000;
    double serviceMs = 0;
    for (auto _ : state) {
        const QString path = dir.filePath(QStringLiteral("big%1.conf").arg(n));
        {
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly))
                return state.SkipWithError("cannot write");
            f.write(uniqueConf(n++, kMaxConfigFileBytes).toUtf8());
        }
        const qsizetype before = page.cards().size();
        QElapsedTimer wall;
        wall.start();
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(path)});
        // As a file manager's drag arrives: enter, move, drop.
        QWidget* zone = page.importPanel()->findChild<QWidget*>(QStringLiteral("drop-zone"));
        const QPoint at = zone->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(zone, &enter);
        QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(zone, &move);
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(zone, &drop);
        if (!spinUntil([&] { return page.cards().size() > before; })) {
            auto* toast = page.findChild<QWidget*>(QStringLiteral("k-toast"));
            const QString said = toast          ? toast->accessibleName()
                                 : page.issue() ? page.issue()->message
                                                : QStringLiteral("nothing");
            return state.SkipWithError(qPrintable(QStringLiteral("no card; said: ") + said));
        }
        QCoreApplication::processEvents(); // its first paint
        state.SetIterationTime(double(wall.nsecsElapsed()) / 1e9);

        QElapsedTimer direct;
        direct.start();
        test::run(world.backend->importConf(uniqueConf(n++, kMaxConfigFileBytes), std::nullopt));
        serviceMs += double(direct.nsecsElapsed()) / 1e6;
        // Untimed: the account's stored text is capped, so each round starts empty.
        for (const ConfigMeta& stored : test::run(world.backend->list()))
            test::run(world.backend->remove(stored.id));
        spinUntil([&] { return page.cards().isEmpty(); });
    }
    state.counters["service_ms"] =
        benchmark::Counter(serviceMs, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DropLargeFile)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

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
