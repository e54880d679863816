// Screen QR decoding on a 7680 × 2160 desktop (two 4K monitors): the fast decoder beside the
// obvious pipeline (three decoder calls on colour pictures, the colour picture shrunk for each
// smaller size), in one run, and the X11 capture of a 3840 × 2160 Xvfb screen with and
// without shared memory. Run: build/bin/bench_screen_qr --benchmark_repetitions=5
// --benchmark_report_aggregates_only=true
#include "busy_core.h"
#include "desktop/qr_decode.h"
#include "desktop/screen_capture.h"
#include "support/qr_desktops.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <malloc.h>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace kavro;
using namespace kavro::test;

namespace {

constexpr int kWidth = 7680, kHeight = 2160;
const std::string kKey = "vpn://AAAA1nicTY7NCoJAFIVfZZi1i_FnJHQXFUIQBmGrFsPMDQ3MaZxqEfnuXYuo7T3n";

enum Case { noCode, fullSize, halfSizeOnly };

const Desktop& desktop(Case which) {
    static std::map<Case, Desktop> made;
    auto found = made.find(which);
    if (found != made.end())
        return found->second;
    Desktop d = makeDesktop(kWidth, kHeight);
    if (which == fullSize)
        drawQr(d, kKey, 5200, 900, 6);
    if (which == halfSizeOnly)
        drawQr(d, kKey, 5200, 900, 8, QrLook::halfSizeOnly);
    return made.emplace(which, std::move(d)).first->second;
}

// The Part's way of handing the picture to the worker: a copy of its own.
std::optional<std::string> naiveScan(const Desktop& d) {
    const std::vector<std::uint8_t> job = d.pixels;
    return naiveDecodeQrFromBgra(d.width, d.height, job.data());
}

// The fast way: the capture's buffer (made here as a capture would) moves into the worker,
// which decodes inside it.
std::optional<std::string> fastScan(const Desktop& d) {
    ScreenShot shot{d.width, d.height, allocatePixels(d.pixels.size())};
    std::memcpy(shot.pixels.get(), d.pixels.data(), d.pixels.size());
    return _run(std::move(shot));
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A capture's buffer holding the desktop, as the capture leaves it for the worker.
ScreenShot captured(const Desktop& d) {
    ScreenShot shot{d.width, d.height, allocatePixels(d.pixels.size())};
    std::memcpy(shot.pixels.get(), d.pixels.data(), d.pixels.size());
    return shot;
}

// CPU time of the whole process (every thread), in ms.
double processCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Both decoders in turn on the same desktop, so both meet the same machine load; only the
// decoding is timed (the fast one works inside the capture's buffer, made before its clock),
// in wall time and in CPU time of all its threads. Busy: a loop spins on one core meanwhile.
void BM_DecodeSideBySide(benchmark::State& state) {
    const Desktop& d = desktop(Case(state.range(0)));
    BusyCore hog(state.range(1) != 0);
    std::vector<double> naive, fast, naiveCpu, fastCpu;
    const auto expected = naiveDecodeQrFromBgra(d.width, d.height, d.pixels.data());
    for (auto _ : state) {
        ScreenShot job = captured(d);
        const double c0 = processCpuMs();
        auto t0 = std::chrono::steady_clock::now();
        auto a = naiveDecodeQrFromBgra(d.width, d.height, d.pixels.data());
        auto t1 = std::chrono::steady_clock::now();
        const double c1 = processCpuMs();
        auto b = _run(std::move(job));
        auto t2 = std::chrono::steady_clock::now();
        const double c2 = processCpuMs();
        if (a != expected || b != expected) {
            state.SkipWithError("the two pipelines disagree");
            return;
        }
        naive.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        fast.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        naiveCpu.push_back(c1 - c0);
        fastCpu.push_back(c2 - c1);
    }
    state.counters["naive_ms"] = median(naive);
    state.counters["fast_ms"] = median(fast);
    state.counters["fast_over_naive"] = median(fast) / median(naive);
    state.counters["naive_cpu_ms"] = median(naiveCpu);
    state.counters["fast_cpu_ms"] = median(fastCpu);
    state.counters["found"] = expected ? 1 : 0;
}
BENCHMARK(BM_DecodeSideBySide)
    ->ArgNames({"case", "busy"})
    ->ArgsProduct({{noCode, fullSize, halfSizeOnly}, {0, 1}})
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond);

long statusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// Peak resident memory one scan adds, in pictures (66,355,200 bytes here): the high-water mark
// is reset, then one scan runs. The obvious way's capture holds the picture twice (system
// buffer and its copy) before the worker's copy; the fast way's capture holds it once.
void BM_PeakMemory(benchmark::State& state) {
    // Big buffers now always come from and go back to the system, so the high-water mark sees
    // every picture a scan makes rather than heap space an earlier one left behind.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    const bool fastWay = state.range(0) == 1;
    const Desktop& d = desktop(noCode);
    double worst = 0;
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = statusKb("VmRSS:");
        if (fastWay) {
            benchmark::DoNotOptimize(fastScan(d));
        } else {
            std::vector<std::uint8_t> system = d.pixels; // the capture's own buffer
            std::vector<std::uint8_t> copy = system;
            system = {};
            benchmark::DoNotOptimize(naiveScan(Desktop{d.width, d.height, std::move(copy)}));
        }
        const long peak = statusKb("VmHWM:");
        worst = std::max(worst, double(peak - before) * 1024 / double(d.pixels.size()));
    }
    state.counters["peak_added_pictures"] = worst;
}
BENCHMARK(BM_PeakMemory)
    ->ArgName("fast")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// An Xvfb of one 4K screen for the capture benchmarks, started once; like a desktop's server
// it stays up between clients instead of resetting when the last one leaves.
class Xvfb {
public:
    Xvfb() {
        int out[2];
        if (pipe(out) != 0)
            return;
        _pid = fork();
        if (_pid == 0) {
            dup2(out[1], 1);
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 2);
            execlp("Xvfb", "Xvfb", "-displayfd", "1", "-screen", "0", "3840x2160x24", "-noreset",
                   "-nolisten", "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        char number[16] = {};
        const ssize_t got = read(out[0], number, sizeof number - 1);
        close(out[0]);
        if (got > 0)
            setenv("DISPLAY", (":" + std::string(number, std::strcspn(number, "\n"))).c_str(), 1);
        _ready = got > 0;
    }
    ~Xvfb() {
        if (_pid > 0) {
            kill(_pid, SIGTERM);
            waitpid(_pid, nullptr, 0);
        }
    }
    bool ready() const { return _ready; }

private:
    pid_t _pid = -1;
    bool _ready = false;
};

void BM_CaptureX11(benchmark::State& state) {
    static Xvfb xvfb;
    if (!xvfb.ready()) {
        state.SkipWithError("Xvfb could not be started");
        return;
    }
    unsetenv("WAYLAND_DISPLAY");
    const auto transfer =
        state.range(0) ? X11Transfer::sharedMemoryWhereOffered : X11Transfer::plainRequest;
    for (auto _ : state) {
        auto shot = captureX11Root(transfer);
        if (!shot || shot->width != 3840) {
            state.SkipWithError("capture failed");
            return;
        }
        benchmark::DoNotOptimize(shot->pixels.get());
    }
}
BENCHMARK(BM_CaptureX11)->ArgName("shared_memory")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
