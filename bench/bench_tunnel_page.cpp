// The Tunnel section with a thousand programs: the desktop-entry scan (on its worker), opening
// the section to its first painted frame, one scroll step, one search keystroke, and the memory
// the screen adds.
#include "core/app_paths.h"
#include "core/app_settings.h"
#include "desktop/installed_apps.h"
#include "desktop/win_apps.h"
#include "screens/tunnel/apps_list.h"
#include "screens/tunnel/tunnel_page.h"
#include "support/coro.h"
#include "support/service_process.h"
#include "tunnel/pipe_backend.h"
#include "tunnel/vpn_controller.h"
#include "ui/controls.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <memory>
#include <time.h>
#include <unistd.h>

using namespace kavro;
using namespace std::chrono_literals;

namespace {

constexpr int kApps = 1000;

double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double residentMb() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toDouble() * double(sysconf(_SC_PAGESIZE)) / 1048576.0 : 0;
}

void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// A thousand desktop entries, each with its program and a hicolor icon: most at 48 px, every
// fifth only at 256 px so that it is scaled down.
struct Fixture {
    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/kavro-bench-XXXXXX")};
    XdgScan where;

    Fixture() {
        const QString sys = dir.filePath(QStringLiteral("sys"));
        QDir().mkpath(sys + QStringLiteral("/applications"));
        QDir().mkpath(dir.filePath(QStringLiteral("bin")));
        for (int size : {48, 256})
            QDir().mkpath(sys + QStringLiteral("/icons/hicolor/%1x%1/apps").arg(size));
        QImage small(48, 48, QImage::Format_ARGB32), large(256, 256, QImage::Format_ARGB32);
        for (int i = 0; i < kApps; ++i) {
            const QString id = QStringLiteral("app%1").arg(i, 4, 10, QLatin1Char('0'));
            const QString program = dir.filePath(QStringLiteral("bin/") + id);
            QFile exe(program);
            exe.open(QIODevice::WriteOnly);
            exe.write("#!/bin/sh\n");
            exe.close();
            exe.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
            QFile entry(sys + QStringLiteral("/applications/") + id + QStringLiteral(".desktop"));
            entry.open(QIODevice::WriteOnly);
            entry.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Program %1\n"
                                       "Name[ru]=Программа %1\nExec=%2 %u\nIcon=%3\n")
                            .arg(i)
                            .arg(id, id)
                            .toUtf8());
            const bool big = i % 5 == 0;
            QImage& image = big ? large : small;
            image.fill(QColor::fromHsv(i % 360, 200, 220));
            image.save(sys + QStringLiteral("/icons/hicolor/%1x%1/apps/").arg(big ? 256 : 48) + id +
                       QStringLiteral(".png"));
        }
        where.dataHome = dir.filePath(QStringLiteral("user")).toStdString();
        where.dataDirs = {sys.toStdString()};
        where.path = dir.filePath(QStringLiteral("bin")).toStdString();
        where.language = "ru";
        qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("user")).toUtf8());
        qputenv("XDG_DATA_DIRS", sys.toUtf8());
        qputenv("PATH", dir.filePath(QStringLiteral("bin")).toUtf8() + ":" + qgetenv("PATH"));
    }
};

Fixture* fixture = nullptr;

// The scan itself, as the worker runs it: entries, programs, icons, then PNG for the screen.
void BM_ScanThousandEntries(benchmark::State& state) {
    for (auto _ : state) {
        const std::vector<FoundApp> apps = scanDesktopEntries(fixture->where);
        QList<InstalledApp> list;
        for (const FoundApp& app : apps)
            list.append(WinApps::fromFound(app));
        if (list.size() != kApps)
            state.SkipWithError("the scan lost programs");
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_ScanThousandEntries)->Unit(benchmark::kMillisecond)->UseRealTime();

// The screen over the real service, with the scan cached.
struct Screen {
    test::ServiceProcess service{{"--sim-step-ms", "100", "--stats-ms", "1000"}};
    std::unique_ptr<PipeBackend> backend;
    std::unique_ptr<VpnController> vpn;
    std::unique_ptr<DeskTunnelPage> page;

    bool start() {
        if (!service.start())
            return false;
        backend = std::make_unique<PipeBackend>(service.target());
        vpn = std::make_unique<VpnController>(backend.get());
        test::run(vpn->init());
        VpnController::setInstance(vpn.get());
        return test::run(WinApps::list()).size() == kApps;
    }
    // Opens the section and waits for its first frame with the list in it; the wall time.
    double open() {
        QElapsedTimer wall;
        wall.start();
        page = std::make_unique<DeskTunnelPage>();
        page->resize(1280, 900);
        page->show();
        while (!list()->isVisible())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        page->repaint();
        return double(wall.nsecsElapsed()) / 1e6;
    }
    AppListView* list() const { return page->findChild<AppListView*>(QStringLiteral("app-list")); }
    ~Screen() {
        page.reset();
        spin(100);
        VpnController::setInstance(nullptr);
    }
};

void BM_OpenSection(benchmark::State& state) {
    Screen screen;
    if (!screen.start()) {
        state.SkipWithError("service or scan failed");
        return;
    }
    const double before = residentMb();
    for (auto _ : state) {
        state.SetIterationTime(screen.open() / 1e3);
        state.counters["screen_mb"] = residentMb() - before;
        screen.page.reset();
        spin(20);
    }
}
BENCHMARK(BM_OpenSection)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

// UI-thread CPU of one scroll step of the list, painted.
void BM_ScrollStep(benchmark::State& state) {
    Screen screen;
    if (!screen.start()) {
        state.SkipWithError("service or scan failed");
        return;
    }
    screen.open();
    AppListView* list = screen.list();
    QScrollBar* bar = list->verticalScrollBar();
    int direction = 1;
    for (auto _ : state) {
        const double cpu0 = threadCpuMs();
        if (bar->value() + direction * bar->singleStep() > bar->maximum() ||
            bar->value() + direction * bar->singleStep() < 0)
            direction = -direction;
        bar->setValue(bar->value() + direction * bar->singleStep());
        list->viewport()->repaint();
        state.SetIterationTime((threadCpuMs() - cpu0) / 1e3);
    }
}
BENCHMARK(BM_ScrollStep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

// UI-thread CPU of one keystroke in the search field: refilter and paint.
void BM_SearchKeystroke(benchmark::State& state) {
    Screen screen;
    if (!screen.start()) {
        state.SkipWithError("service or scan failed");
        return;
    }
    screen.open();
    QLineEdit* edit =
        screen.page->findChild<KSearchField*>(QStringLiteral("app-search"))->lineEdit();
    // Types a path fragment letter by letter, then erases it, over and over.
    const QByteArray word = "bin/app01";
    int typed = 0;
    for (auto _ : state) {
        const bool typing = typed < word.size() && (state.iterations() / word.size()) % 2 == 0;
        const double cpu0 = threadCpuMs();
        if (typing)
            QTest::keyClick(edit, word.at(typed++));
        else if (typed > 0)
            QTest::keyClick(edit, Qt::Key_Backspace), --typed;
        screen.page->repaint();
        state.SetIterationTime((threadCpuMs() - cpu0) / 1e3);
    }
}
BENCHMARK(BM_SearchKeystroke)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(120);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir home;
    AppPaths::initAt(home.path());
    AppSettings::instance()->resetToDefaults();
    Fixture data;
    fixture = &data;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
