#pragma once

#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// A loop spinning on one core while it lives, as other work on a shared machine; none when
// `on` is false.
struct BusyCore {
    pid_t pid = -1;
    explicit BusyCore(bool on) {
        if (!on)
            return;
        pid = fork();
        if (pid == 0) {
            volatile unsigned long spins = 0;
            while (true)
                spins = spins + 1;
        }
    }
    ~BusyCore() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    BusyCore(const BusyCore&) = delete;
    BusyCore& operator=(const BusyCore&) = delete;
};
