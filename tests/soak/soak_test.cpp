// Soak test: P worker processes of T threads each load the library with
// dlopen and make queries and paired updates (checking and savings the same
// text) on both entries, while this harness ends workers at random in every
// way a process ends and starts new ones in their place:
//   kill      SIGKILL at any instant;
//   exit      exit() from a worker thread, with output still unread in the
//             worker's pipe and other threads inside ATM;
//   handler   exit() from a signal handler, in whichever thread it lands;
//   reload    dlclose, then dlopen again and go on calling (the worker goes on);
//   stop      SIGSTOP, then SIGCONT a little later (the worker goes on).
// It prints its figures and fails on any mixed entry, any query or update
// that took over a second (calls during which their own process was stopped
// do not count), any query that found no entry, any worker that ended other
// than the way it was told to, and any worker that did not end when told.
//
// Usage: soak_test LIBRARY [SECONDS [PROCESSES [THREADS [STALL_LIMIT_MS]]]]
// (the stall limit is a second unless given)
// The harness itself never loads the library; it runs in a /dev/shm of its
// own (private_shm.h), so it meets no other table.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "TERV.h"
#include "records.h"
#include "private_shm.h"

namespace {

using AtmFn = void(TERV_CALL*)(uint32_t, P_ATM_CUSTOMER);

constexpr int max_processes = 16;
int64_t stall_limit_ns = 1000000000;
const char* const pins[] = {"80617", "29058"};

enum Way { way_kill, way_exit, way_handler, way_reload, way_stop, way_count };
const char* const way_names[way_count] = {"SIGKILL", "exit with unread output",
                                          "exit from a signal handler", "dlclose+dlopen",
                                          "SIGSTOP+SIGCONT"};

// A worker's slot, in memory shared with the harness.
struct Slot {
    uint32_t stops;  // odd while the harness has the worker stopped
    uint32_t reloads;
    uint32_t ready;  // set once the worker's threads are all calling
    uint32_t calling;  // threads that have made their first call
};

struct Tally {
    uint64_t queries, updates, mixed, unanswered;
    int64_t slowest_query_ns, slowest_update_ns;
    Slot slots[max_processes];
};

Tally* tally;

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void raise_max(int64_t* slot, int64_t v) {
    int64_t seen = __atomic_load_n(slot, __ATOMIC_RELAXED);
    while (v > seen &&
           !__atomic_compare_exchange_n(slot, &seen, v, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

void add(uint64_t* slot, uint64_t v) { __atomic_fetch_add(slot, v, __ATOMIC_RELAXED); }

// ---- worker ---------------------------------------------------------------

struct Worker {
    int index;
    int out;  // pipe to the harness, which never reads it
    const char* library;
    void* handle;
    AtmFn atm;
    int threads;
    pthread_rwlock_t calls;  // held shared by callers, exclusively for a reload
};

Worker worker;
// Set by handlers in any thread, read by the worker's main thread.
int exit_asked = 0, reload_asked = 0;
// Set before exit() is called: from then on the library may have let go of
// the table, and calls rightly find nothing.
int exiting = 0;

void on_exit_request(int) { __atomic_store_n(&exit_asked, 1, __ATOMIC_SEQ_CST); }
void on_reload_request(int) { __atomic_store_n(&reload_asked, 1, __ATOMIC_SEQ_CST); }
void exit_in_handler(int) {
    __atomic_store_n(&exiting, 1, __ATOMIC_SEQ_CST);
    exit(0);
}

// The harness keeps these blocked; a worker takes them once it can handle them.
sigset_t request_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    sigaddset(&set, SIGHUP);
    return set;
}

bool open_library() {
    worker.handle = dlopen(worker.library, RTLD_NOW | RTLD_LOCAL);
    if (worker.handle == nullptr) return false;
    worker.atm = reinterpret_cast<AtmFn>(dlsym(worker.handle, "ATM"));
    return worker.atm != nullptr;
}

using terv_test::set_text;

// One call, timed unless this process was stopped during it.
void timed_call(uint32_t action, ATM_CUSTOMER* c, int64_t* slowest) {
    const Slot& me = tally->slots[worker.index];
    uint32_t stops = __atomic_load_n(&me.stops, __ATOMIC_ACQUIRE);
    int64_t start = now_ns();
    worker.atm(action, c);
    int64_t took = now_ns() - start;
    if (__atomic_load_n(&me.stops, __ATOMIC_ACQUIRE) == stops && !(stops & 1u))
        raise_max(slowest, took);
}

void* call_loop(void* arg) {
    // Requests may land in this thread too, in the middle of a call.
    sigset_t requests = request_signals();
    pthread_sigmask(SIG_UNBLOCK, &requests, nullptr);
    std::minstd_rand rng(static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg)));
    uint64_t queries = 0, updates = 0, mixed = 0, unanswered = 0;
    for (uint64_t n = 1;; ++n) {
        int entry = static_cast<int>(rng() % 2);
        ATM_CUSTOMER c;
        memset(&c, 0, sizeof c);
        set_text(c.pin_number, pins[entry]);
        pthread_rwlock_rdlock(&worker.calls);
        if (rng() % 4 == 0) {
            char value[9];
            snprintf(value, sizeof value, "%u", static_cast<unsigned>(rng() % 100000000u));
            set_text(c.checking_balance, value);
            set_text(c.savings_balance, value);
            timed_call(ATM_UPDATE, &c, &tally->slowest_update_ns);
            ++updates;
        } else {
            timed_call(ATM_QUERY, &c, &tally->slowest_query_ns);
            ++queries;
        }
        pthread_rwlock_unlock(&worker.calls);
        if (n == 1) __atomic_fetch_add(&tally->slots[worker.index].calling, 1u, __ATOMIC_RELEASE);
        if (c.first_name[0] == 0 && !__atomic_load_n(&exiting, __ATOMIC_SEQ_CST)) ++unanswered;
        if (c.first_name[0] != 0 && strncmp(reinterpret_cast<char*>(c.checking_balance),
                                            reinterpret_cast<char*>(c.savings_balance), 9) != 0) {
            // The initial balances differ; every update stores a pair, so
            // only an entry never updated may hold two texts.
            bool initial = strcmp(reinterpret_cast<char*>(c.checking_balance),
                                  entry == 0 ? "7890.03" : "34.23") == 0 &&
                           strcmp(reinterpret_cast<char*>(c.savings_balance),
                                  entry == 0 ? "15384.42" : "196.44") == 0;
            if (!initial) ++mixed;
        }
        if (n % 512 == 0) {
            add(&tally->queries, queries);
            add(&tally->updates, updates);
            add(&tally->mixed, mixed);
            add(&tally->unanswered, unanswered);
            queries = updates = mixed = unanswered = 0;
            // Output that nobody reads: the pipe fills, and later exits
            // leave it unread.
            char line[32];
            int len = snprintf(line, sizeof line, "calls %llu\n", static_cast<unsigned long long>(n));
            (void)!write(worker.out, line, static_cast<size_t>(len));
        }
    }
    return nullptr;
}

[[noreturn]] void run_worker(int index, int out, const char* library, int threads) {
    worker.index = index;
    worker.out = out;
    worker.library = library;
    worker.threads = threads;
    fcntl(out, F_SETFL, O_NONBLOCK);
    // Writer first, or a reload would wait for ever behind the callers.
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&worker.calls, &attr);
    signal(SIGUSR1, on_exit_request);
    signal(SIGUSR2, exit_in_handler);
    signal(SIGHUP, on_reload_request);
    if (!open_library()) {
        fprintf(stderr, "worker: %s\n", dlerror());
        _exit(90);
    }
    for (int t = 0; t < threads; ++t) {
        pthread_t th;
        uintptr_t seed = static_cast<uintptr_t>(getpid()) * 131u + static_cast<uintptr_t>(t);
        if (pthread_create(&th, nullptr, call_loop, reinterpret_cast<void*>(seed)) != 0) _exit(91);
    }
    // SIGUSR2 (exit from a handler) is left to the calling threads, so that
    // it lands in the middle of calls.
    sigset_t requests = request_signals();
    sigdelset(&requests, SIGUSR2);
    pthread_sigmask(SIG_UNBLOCK, &requests, nullptr);
    // The harness acts on a worker only once it is fully started: ending a
    // process while it is still creating its threads tests the C library's
    // thread start-up, not this library.
    Slot& me = tally->slots[index];
    while (__atomic_load_n(&me.calling, __ATOMIC_ACQUIRE) < static_cast<uint32_t>(threads))
        usleep(1000);
    __atomic_store_n(&me.ready, 1u, __ATOMIC_RELEASE);
    for (;;) {
        usleep(1000);
        if (__atomic_load_n(&exit_asked, __ATOMIC_SEQ_CST)) {
            __atomic_store_n(&exiting, 1, __ATOMIC_SEQ_CST);
            exit(0);  // the other threads are still calling
        }
        if (__atomic_exchange_n(&reload_asked, 0, __ATOMIC_SEQ_CST)) {
            pthread_rwlock_wrlock(&worker.calls);
            bool ok = dlclose(worker.handle) == 0 && open_library();
            pthread_rwlock_unlock(&worker.calls);
            if (!ok) _exit(92);
            __atomic_fetch_add(&tally->slots[index].reloads, 1u, __ATOMIC_RELAXED);
        }
    }
}

// ---- harness --------------------------------------------------------------

struct Process {
    pid_t pid = -1;
    int out = -1;  // read end of the worker's pipe, never read
    int expect = -1;  // the way it was told to end, or -1
    int64_t told_at = 0;
    bool hung = false;  // killed after it did not end as told; not counted as a kill
};

pid_t start_worker(int index, const char* library, int threads, int* out) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t harness = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // A harness that dies takes its workers with it.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != harness) _exit(93);
        close(fds[0]);
        run_worker(index, fds[1], library, threads);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    *out = fds[0];
    return pid;
}

void end_workers(std::vector<Process>& procs) {
    for (Process& p : procs) {
        if (p.pid <= 0) continue;  // kill(-1) would signal every process there is
        kill(p.pid, SIGKILL);
        waitpid(p.pid, nullptr, 0);
        close(p.out);
    }
}

// Whether status is how a worker told to end by `way` ends.
bool ended_as_told(int way, int status) {
    if (way == way_kill) return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const char* describe(int status, char* buf, size_t size) {
    if (WIFEXITED(status))
        snprintf(buf, size, "exit %d", WEXITSTATUS(status));
    else
        snprintf(buf, size, "signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: soak_test LIBRARY [SECONDS [PROCESSES [THREADS [STALL_LIMIT_MS]]]]\n");
        return 2;
    }
    const char* library = argv[1];
    int seconds = argc > 2 ? atoi(argv[2]) : 10;
    int processes = argc > 3 ? atoi(argv[3]) : 4;
    int threads = argc > 4 ? atoi(argv[4]) : 3;
    if (argc > 5) stall_limit_ns = int64_t{atoi(argv[5])} * 1000000;
    if (seconds < 1 || processes < 2 || processes > max_processes || threads < 1 ||
        stall_limit_ns <= 0)
        return 2;
    if (!enter_private_shm()) return 1;
    signal(SIGPIPE, SIG_IGN);
    sigset_t requests = request_signals();
    sigprocmask(SIG_BLOCK, &requests, nullptr);
    void* shared = mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return 1;
    tally = new (shared) Tally{};

    std::vector<Process> procs(static_cast<size_t>(processes));
    auto start = [&](int i) {
        Process& p = procs[static_cast<size_t>(i)];
        p.pid = start_worker(i, library, threads, &p.out);
        if (p.pid > 0) return true;
        perror("soak: cannot start a worker");
        end_workers(procs);
        return false;
    };
    for (int i = 0; i < processes; ++i)
        if (!start(i)) return 1;

    std::mt19937 rng(20261222);
    uint64_t ended[way_count] = {}, wrong_ends = 0, hangs = 0;
    const int64_t deadline = now_ns() + int64_t{seconds} * 1000000000;
    while (now_ns() < deadline) {
        usleep(static_cast<useconds_t>(20000 + rng() % 80000));
        // Reap and restart what has ended.
        for (int i = 0; i < processes; ++i) {
            Process& p = procs[static_cast<size_t>(i)];
            int status;
            pid_t got = waitpid(p.pid, &status, WNOHANG);
            if (got == p.pid) {
                char why[64];
                if (p.hung) {
                } else if (p.expect < 0 || !ended_as_told(p.expect, status)) {
                    ++wrong_ends;
                    fprintf(stderr, "soak: worker %d ended by %s, told %s\n", i,
                            describe(status, why, sizeof why), p.expect < 0 ? "nothing" : way_names[p.expect]);
                } else {
                    ++ended[p.expect];
                }
                close(p.out);
                p = Process{};
                __atomic_store_n(&tally->slots[i].ready, 0u, __ATOMIC_RELEASE);
                __atomic_store_n(&tally->slots[i].calling, 0u, __ATOMIC_RELEASE);
                if (!start(i)) return 1;
            } else if (p.expect >= 0 && !p.hung && now_ns() - p.told_at > 5 * stall_limit_ns) {
                ++hangs;
                fprintf(stderr, "soak: worker %d did not end within 5 s of %s\n", i, way_names[p.expect]);
                kill(p.pid, SIGKILL);
                p.expect = way_kill;
                p.told_at = now_ns();
                p.hung = true;
            }
        }
        // One random event on a random worker that is not already ending.
        Process& p = procs[rng() % static_cast<size_t>(processes)];
        Slot& slot = tally->slots[&p - procs.data()];
        if (p.expect >= 0 || !__atomic_load_n(&slot.ready, __ATOMIC_ACQUIRE)) continue;
        int way = static_cast<int>(rng() % way_count);
        switch (way) {
        case way_kill: kill(p.pid, SIGKILL); break;
        case way_exit: kill(p.pid, SIGUSR1); break;
        case way_handler: kill(p.pid, SIGUSR2); break;
        case way_reload: kill(p.pid, SIGHUP); ++ended[way_reload]; continue;
        case way_stop:
            __atomic_fetch_add(&slot.stops, 1u, __ATOMIC_ACQ_REL);
            kill(p.pid, SIGSTOP);
            usleep(static_cast<useconds_t>(10000 + rng() % 190000));
            kill(p.pid, SIGCONT);
            __atomic_fetch_add(&slot.stops, 1u, __ATOMIC_ACQ_REL);
            ++ended[way_stop];
            continue;
        }
        p.expect = way;
        p.told_at = now_ns();
    }
    end_workers(procs);

    uint32_t reloads = 0;
    for (const Slot& s : tally->slots) reloads += s.reloads;
    printf("soak: %d s, %d processes x %d threads: %llu queries, %llu updates\n", seconds,
           processes, threads, static_cast<unsigned long long>(tally->queries),
           static_cast<unsigned long long>(tally->updates));
    printf("soak: processes ended by SIGKILL %llu, exit with unread output %llu, exit from a "
           "signal handler %llu; dlclose+dlopen %llu asked, %u done; SIGSTOP+SIGCONT %llu\n",
           static_cast<unsigned long long>(ended[way_kill]),
           static_cast<unsigned long long>(ended[way_exit]),
           static_cast<unsigned long long>(ended[way_handler]),
           static_cast<unsigned long long>(ended[way_reload]), reloads,
           static_cast<unsigned long long>(ended[way_stop]));
    printf("soak: mixed entries %llu, queries unanswered %llu, longest query %.3f ms, longest "
           "update %.3f ms, workers ended otherwise %llu, hung %llu\n",
           static_cast<unsigned long long>(tally->mixed),
           static_cast<unsigned long long>(tally->unanswered),
           static_cast<double>(tally->slowest_query_ns) / 1e6,
           static_cast<double>(tally->slowest_update_ns) / 1e6,
           static_cast<unsigned long long>(wrong_ends), static_cast<unsigned long long>(hangs));
    bool ok = tally->mixed == 0 && tally->unanswered == 0 && wrong_ends == 0 && hangs == 0 &&
              tally->slowest_query_ns < stall_limit_ns && tally->slowest_update_ns < stall_limit_ns &&
              tally->queries > 0 && tally->updates > 0 && ended[way_kill] > 0 && ended[way_exit] > 0 &&
              ended[way_handler] > 0 && reloads > 0 && ended[way_stop] > 0;
    printf("soak: %s (stall limit %.0f ms)\n", ok ? "ok" : "FAIL", static_cast<double>(stall_limit_ns) / 1e6);
    return ok ? 0 : 1;
}
