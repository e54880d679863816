// Start-up and memory of the app beside a bare Qt Widgets window, both started as real
// processes on the same display: time from spawn to the first painted frame (quiet, and with a
// busy loop on one core), Pss and private memory after 5 s idle (the app also after a hidden
// start and its trim), and the same after every section was opened by clicks on the sidebar
// and Home chosen again. As root the app runs beside the service (started here with the sim
// driver unless one already answers) holding one configuration. Run under Xvfb (xdotool
// clicks):
//   xvfb-run -a -s "-screen 0 1400x900x24" build/bin/bench_startup --benchmark_repetitions=5

#include "busy_core.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

std::string binDir() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    std::string self(path, n > 0 ? std::size_t(n) : 0);
    return self.substr(0, self.rfind('/'));
}

long long nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// One started program with its stderr readable.
struct Child {
    pid_t pid = -1;
    int err = -1;
    std::string home;

    Child(const std::string& program, std::vector<std::string> args) {
        char tmpl[] = "/tmp/kavro-bench-XXXXXX";
        home = mkdtemp(tmpl);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        env.push_back("KAVRO_REPORT_FIRST_FRAME=1");
        // A fresh profile per run: nothing shared, no second-copy guard between runs.
        env.push_back("XDG_DATA_HOME=" + home + "/data");
        env.push_back("XDG_CONFIG_HOME=" + home + "/config");
        env.push_back("XDG_RUNTIME_DIR=" + home);
        int pipeFds[2];
        if (pipe(pipeFds) != 0)
            std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            std::abort();
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[1]);
        err = pipeFds[0];
    }

    ~Child() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(err);
        std::system(("rm -rf '" + home + "'").c_str());
    }

    // The monotonic time the program reported for its first frame.
    long long firstFrame() {
        std::string buffer;
        char chunk[512];
        while (true) {
            pollfd ready{err, POLLIN, 0};
            if (poll(&ready, 1, 15000) <= 0)
                return -1; // nothing within 15 s: no frame is coming
            const ssize_t n = read(err, chunk, sizeof(chunk));
            if (n <= 0)
                return -1;
            buffer.append(chunk, std::size_t(n));
            const auto at = buffer.find("first-frame ");
            if (at != std::string::npos && buffer.find('\n', at) != std::string::npos)
                return std::stoll(buffer.substr(at + 12));
        }
    }

    // Resident pages of this process alone: clean and dirty.
    long long privateKb() const {
        return kbOf("smaps_rollup", "Private_Clean:") + kbOf("smaps_rollup", "Private_Dirty:");
    }

    long long kbOf(const std::string& file, const std::string& key) const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(key, 0) == 0)
                return std::stoll(line.substr(key.size()));
        return -1;
    }
};

// Runs a command and tells whether it succeeded.
bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The tunnel service beside the app, as a user has it: the one that runs, or one started here
// (as root, with the sim driver) holding one configuration.
struct Service {
    pid_t pid = -1;
    std::string state;

    Service() {
        const std::string cli = binDir() + "/kavro";
        if (!run(cli + " status") && geteuid() == 0) {
            char tmpl[] = "/tmp/kavro-bench-service-XXXXXX";
            state = mkdtemp(tmpl);
            const std::string service = binDir() + "/kavrovpn-service";
            std::vector<std::string> args{service, "--state-dir",      state,        "--driver",
                                          "sim",   "--tunnel-control", "any-account"};
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            posix_spawn_file_actions_t quiet;
            posix_spawn_file_actions_init(&quiet);
            posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
            if (posix_spawn(&pid, service.c_str(), &quiet, nullptr, argv.data(), environ) != 0)
                pid = -1;
            posix_spawn_file_actions_destroy(&quiet);
            for (int i = 0; i < 100 && !run(cli + " status"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (run(cli + " list | grep -q '^\\[\\]$'"))
            run(cli + " import " + std::string(KAVRO_SOURCE_DIR) +
                "/scripts/demo.conf --name 'Demo (loopback)'");
    }
    ~Service() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            std::system(("rm -rf '" + state + "'").c_str());
        }
    }
};

Service& service() {
    static Service s;
    return s;
}

std::string program(const std::string& which) {
    return binDir() + (which == "bare" ? "/bare_window" : "/KavroVPN");
}

void firstFrame(benchmark::State& state, const std::string& which, bool busy) {
    service();
    BusyCore hog(busy);
    for (auto _ : state) {
        const long long start = nowNs();
        Child child(program(which), {});
        const long long frame = child.firstFrame();
        if (frame < 0) {
            state.SkipWithError("no first frame reported (is a display set?)");
            return;
        }
        state.SetIterationTime(double(frame - start) / 1e9);
    }
}

void idleMemory(benchmark::State& state, const std::string& which, bool hidden) {
    service();
    for (auto _ : state) {
        Child child(program(which),
                    hidden ? std::vector<std::string>{"--tray"} : std::vector<std::string>{});
        if (!hidden && child.firstFrame() < 0) {
            state.SkipWithError("no first frame reported (is a display set?)");
            return;
        }
        // Hidden: the trim runs 5 s after start-up; look once it has.
        std::this_thread::sleep_for(std::chrono::milliseconds(hidden ? 7000 : 5000));
        state.counters["VmRSS_MB"] = double(child.kbOf("status", "VmRSS:")) / 1024;
        state.counters["Pss_MB"] = double(child.kbOf("smaps_rollup", "Pss:")) / 1024;
        state.counters["Private_MB"] = double(child.privateKb()) / 1024;
        state.SetIterationTime(1);
    }
}

// The sidebar's entries in the 1280 x 800 window, top to bottom, and Home.
struct Point {
    int x, y;
};
constexpr Point kTunnel{110, 154}, kConfigs{110, 202}, kAccount{110, 250}, kSettings{110, 762},
    kHome{110, 106};

// Every section opened by a click and left for the next, then Home again and 6 s idle. The bare
// window gets the same clicks and waits (they land on its labels).
void sectionsMemory(benchmark::State& state, const std::string& which) {
    service();
    for (auto _ : state) {
        Child child(program(which), {});
        if (child.firstFrame() < 0) {
            state.SkipWithError("no first frame reported (is a display set?)");
            return;
        }
        const std::string window = "$(xdotool search --sync --onlyvisible --pid " +
                                   std::to_string(child.pid) + " | head -1)";
        for (Point at : {kTunnel, kConfigs, kAccount, kSettings, kHome}) {
            if (!run("xdotool mousemove --window " + window + " " + std::to_string(at.x) + " " +
                     std::to_string(at.y) + " click 1")) {
                state.SkipWithError("xdotool could not click the window");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(6000));
        state.counters["Pss_MB"] = double(child.kbOf("smaps_rollup", "Pss:")) / 1024;
        state.counters["Private_MB"] = double(child.privateKb()) / 1024;
        state.SetIterationTime(1);
    }
}

} // namespace

BENCHMARK_CAPTURE(firstFrame, bare, std::string("bare"), false)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(firstFrame, app, std::string("app"), false)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(firstFrame, bare_busy, std::string("bare"), true)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(firstFrame, app_busy, std::string("app"), true)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(idleMemory, bare_shown, std::string("bare"), false)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(idleMemory, app_shown, std::string("app"), false)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(idleMemory, app_hidden_trimmed, std::string("app"), true)
    ->UseManualTime()
    ->Iterations(1);

BENCHMARK_CAPTURE(sectionsMemory, bare, std::string("bare"))->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(sectionsMemory, app, std::string("app"))->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();
