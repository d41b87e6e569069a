/*
 * Runs timed rounds of calls in workers, either threads or forked processes, and turns their
 * counts into rates. The constructor starts the workers, which then block on their start pipes.
 * For each round run_round clears a shared stop flag, writes one byte to each start pipe, sleeps,
 * sets the flag and collects one byte per worker from a common done pipe. Only then does it read
 * the call counts and times the workers left in shared memory. The destructor ends the workers by
 * closing the start pipes.
 */
#include "crew.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "TERV.h"
#include "records.h"

namespace terv_bench {

namespace {

constexpr int max_workers = 256;
// Calls between two looks at the stop flag.
constexpr int calls_per_check = 64;

uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

ATM_CUSTOMER request(const char* pin, const char* checking, const char* savings) {
    return terv_test::make_customer("", "", pin, checking, savings);
}

// Retries when a signal interrupts the read. End of file and other errors both give false, which a
// worker takes as the order to quit and run_round as a failed crew.
bool read_byte(int fd) {
    char c;
    for (;;) {
        ssize_t n = read(fd, &c, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

void write_byte(int fd) {
    while (write(fd, "x", 1) < 0 && errno == EINTR) {
    }
}

}  // namespace

// Lies in memory shared with forked workers, so it holds plain words only.
struct Crew::Shared {
    // The flag has a 64-byte line of its own, so a worker writing its slot does not disturb the
    // others polling it.
    alignas(64) uint32_t stop;
    struct alignas(64) Slot {
        uint64_t calls;
        uint64_t ns;
    } slots[max_workers];
};

Crew::Crew(Spawn spawn, int workers, Job (*job)(int, int))
    : spawn_(spawn), workers_(workers), job_(job) {
    // Any early return leaves ok_ false, and run_round then returns zero totals without touching
    // the pipes.
    if (workers < 1 || workers > max_workers) return;
    total_calls_.assign(size_t(workers), 0);
    total_ns_.assign(size_t(workers), 0);
    // A shared anonymous mapping stays the same memory after fork, so one layout serves threads
    // and processes alike.
    void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED) return;
    shared_ = static_cast<Shared*>(p);

    int done[2];
    if (pipe2(done, O_CLOEXEC) != 0) return;
    done_read_ = done[0];
    done_write_ = done[1];
    std::vector<int> start_reads;
    for (int i = 0; i < workers; ++i) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        start_reads.push_back(fds[0]);
        start_fds_.push_back(fds[1]);
    }

    for (int i = 0; i < workers; ++i) {
        if (spawn == Spawn::threads) {
            threads_.emplace_back(
                [this, i, fd = start_reads[size_t(i)]] { worker_loop(i, fd); });
            continue;
        }
        pid_t pid = fork();
        if (pid < 0) return;
        if (pid == 0) {
            // A worker spins until the stop flag is set, so without this it would run on if the
            // leader died in mid-round.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Keep only this worker's start pipe and the done pipe, so that
            // closing the write ends in the leader reads as the end here.
            for (int j = 0; j < workers; ++j) {
                close(start_fds_[size_t(j)]);
                if (j != i) close(start_reads[size_t(j)]);
            }
            close(done_read_);
            worker_loop(i, start_reads[size_t(i)]);
            _exit(0);
        }
        pids_.push_back(pid);
    }
    if (spawn == Spawn::processes) {
        for (int fd : start_reads) close(fd);
        // With the leader's copy closed, its read of the done pipe can reach end of file once no
        // worker holds a write end. Threads share this descriptor, so in that mode it stays open.
        close(done_write_);
        done_write_ = -1;
    } else {
        // Threads close their own read ends when they finish.
    }
    ok_ = true;
}

Crew::~Crew() {
    // This must come before the joins and waits: end of file on the start pipe is what ends
    // worker_loop.
    for (int fd : start_fds_) close(fd);
    for (auto& t : threads_) t.join();
    for (pid_t pid : pids_) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (done_read_ >= 0) close(done_read_);
    if (done_write_ >= 0) close(done_write_);
    if (shared_) munmap(shared_, sizeof(Shared));
}

void Crew::worker_loop(int index, int start_fd) {
    const Job job = job_(index, workers_);
    const bool updates = job.role == Role::update;
    // Queries use one record over and over, as the single-threaded rows do.
    // Updates alternate between two records with different balances, so
    // every call really changes the stored entry.
    ATM_CUSTOMER a = request("80617", "1.00", "2.00");
    ATM_CUSTOMER b = request("80617", "3.00", "4.00");
    ATM_CUSTOMER* second = updates ? &b : &a;
    const uint32_t action = updates ? ATM_UPDATE : ATM_QUERY;
    if (job.start)
        job.start(index);
    else
        ATM(action, &a);  // the first call attaches; it is not timed

    while (read_byte(start_fd)) {
        uint64_t calls = 0;
        uint64_t t0 = now_ns();
        do {
            if (job.calls) {
                job.calls(index, calls_per_check);
            } else {
                // Each pass makes two calls, so 64 calls take 32 passes; calls_per_check must stay
                // even for the count to be right.
                for (int i = 0; i < calls_per_check; i += 2) {
                    ATM(action, &a);
                    ATM(action, second);
                }
            }
            calls += calls_per_check;
        } while (!__atomic_load_n(&shared_->stop, __ATOMIC_ACQUIRE));
        uint64_t t1 = now_ns();
        shared_->slots[index].calls = calls;
        shared_->slots[index].ns = t1 - t0;
        // Sent after the slot is filled, since the leader reads the slots once it has a byte from
        // each worker.
        write_byte(done_write_);
    }
    if (spawn_ == Spawn::threads) close(start_fd);
}

double Crew::slowest_update_share() const {
    double sum = 0, slowest = 0;
    int n = 0;
    for (int i = 0; i < workers_; ++i) {
        // The role is asked for again here, so job_ must give the same answer for an index every
        // time.
        if (job_(i, workers_).role != Role::update || total_ns_[size_t(i)] == 0) continue;
        double rate = double(total_calls_[size_t(i)]) / double(total_ns_[size_t(i)]);
        slowest = n == 0 ? rate : std::min(slowest, rate);
        sum += rate;
        ++n;
    }
    // Update rates of 2, 3 and 4 have a mean of 3, giving 2 / 3, or about 0.67.
    return n == 0 || sum == 0 ? 1.0 : slowest / (sum / n);
}

RoundTotals Crew::run_round(double seconds) {
    RoundTotals totals;
    if (!ok_) return totals;
    // Cleared before the start bytes go out; a flag left from the last round would stop workers
    // after one batch.
    __atomic_store_n(&shared_->stop, 0u, __ATOMIC_RELEASE);
    uint64_t t0 = now_ns();
    for (int fd : start_fds_) write_byte(fd);
    // Splits into whole seconds and nanoseconds: 1.5 becomes 1 and 500000000.
    timespec pause = {time_t(seconds), long((seconds - double(time_t(seconds))) * 1e9)};
    // An interrupted nanosleep stores the time left in pause, so the retry sleeps only the
    // remainder.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    __atomic_store_n(&shared_->stop, 1u, __ATOMIC_RELEASE);
    for (int i = 0; i < workers_; ++i) {
        if (!read_byte(done_read_)) {
            ok_ = false;
            return totals;
        }
    }
    totals.seconds = double(now_ns() - t0) * 1e-9;
    for (int i = 0; i < workers_; ++i) {
        const auto& slot = shared_->slots[i];
        if (slot.ns == 0) continue;
        total_calls_[size_t(i)] += slot.calls;
        total_ns_[size_t(i)] += slot.ns;
        // Uses the worker's own time, not the round's: 128000 calls in 20000000 ns make 6.4
        // million per second.
        double rate = double(slot.calls) * 1e9 / double(slot.ns);
        (job_(i, workers_).role == Role::update ? totals.updates_per_s : totals.queries_per_s) +=
            rate;
    }
    return totals;
}

}  // namespace terv_bench
