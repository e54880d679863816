// Start-up and memory of the app beside a bare Qt Widgets window, both started as real
// processes on the same display: time from spawn to the first painted frame, and VmRSS/Pss
// after 5 s idle (the app also after a hidden start and its trim). Run under Xvfb:
//   xvfb-run -a build/bin/bench_startup --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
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

    long long kbOf(const std::string& file, const std::string& key) const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(key, 0) == 0)
                return std::stoll(line.substr(key.size()));
        return -1;
    }
};

std::string program(const std::string& which) {
    return binDir() + (which == "bare" ? "/bare_window" : "/KavroVPN");
}

void firstFrame(benchmark::State& state, const std::string& which) {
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
        state.SetIterationTime(1);
    }
}

} // namespace

BENCHMARK_CAPTURE(firstFrame, bare, std::string("bare"))
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(firstFrame, app, std::string("app"))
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

BENCHMARK_MAIN();
