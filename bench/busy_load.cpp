/*
 * Forks processes that each spin on one core until the owning object is destroyed.
 */
#include "busy_load.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace terv_bench {

namespace {

// The cores this process may run on, in order.
std::vector<int> usable_cpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

}  // namespace

BusyLoad::BusyLoad(int processes) {
    const std::vector<int> cpus = usable_cpus();
    for (int i = 0; i < processes; ++i) {
        pid_t pid = fork();
        // ok_ stays false, and the children already forked remain in pids_ for the destructor to
        // end.
        if (pid < 0) return;
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (!cpus.empty()) {
                cpu_set_t one;
                CPU_ZERO(&one);
                // Wraps around when processes outnumber cores: with four cores, process 5 gets
                // cpus[1].
                CPU_SET(cpus[size_t(i) % cpus.size()], &one);
                sched_setaffinity(0, sizeof one, &one);
            }
            // The empty asm counts as a side effect, so the compiler must keep the endless loop.
            for (;;) __asm__ __volatile__("" ::: "memory");
        }
        pids_.push_back(pid);
    }
    ok_ = true;
}

BusyLoad::~BusyLoad() {
    // All are signalled before any is waited for, so they stop together.
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace terv_bench
