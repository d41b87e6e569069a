/*
 * Kills a process in the middle of updating a record, then measures how the next reader and the
 * next writer fare. For an anchor the death comes at a fixed point, and both followers run in
 * children that can be abandoned when they hang. For ATM the death comes after a random delay, the
 * followers run in this process, and a repair counter in the shared table tells whether the lock
 * had been held. Both experiments write known balance pairs, so a mixture of two updates can be
 * recognised.
 */
#include "kill_probe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>

#include "../src/core/shared_table.h"
#include "records.h"

namespace terv_bench {

namespace {

using terv_test::make_customer;

const char* const pin0 = "80617";
// Each update writes one of these pairs; a whole record holds one of them.
const char* const pairs[][2] = {{"1.00", "2.00"}, {"3.00", "4.00"}, {"5.00", "6.00"}};

ATM_CUSTOMER update_of(int pair) { return make_customer("", "", pin0, pairs[pair][0], pairs[pair][1]); }

// No balance occurs in two pairs, so a mixture always shows: 3.00 with 2.00 joins the second
// pair's checking to the first pair's savings and matches none.
bool is_whole(const ATM_CUSTOMER& c) {
    for (const auto& p : pairs)
        if (strcmp((const char*)c.checking_balance, p[0]) == 0 &&
            strcmp((const char*)c.savings_balance, p[1]) == 0)
            return true;
    return false;
}

double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
}

void reap(pid_t pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Runs one call of `entry` in a child; the child sends the record back when
// the call returns. Waits at most patience_ms; ms is -1 when no answer came.
bool call_in_child(Entry entry, uint32_t action, ATM_CUSTOMER c, double* ms, ATM_CUSTOMER* out) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    // Taken before the fork, so the reported time includes starting the child.
    double t0 = now_ms();
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(fds[0]);
        entry(action, &c);
        _exit(write(fds[1], &c, sizeof c) == sizeof c ? 0 : 1);
    }
    // With the parent's write end closed, a child that dies without answering ends the pipe: poll
    // wakes, read returns 0 and ms stays -1.
    close(fds[1]);
    *ms = -1;
    pollfd p = {fds[0], POLLIN, 0};
    for (;;) {
        double left = patience_ms - (now_ms() - t0);
        if (left <= 0) break;
        // Rounded up, so that a remainder of 0.4 ms waits 1 ms instead of polling with a zero
        // timeout.
        int r = poll(&p, 1, int(left) + 1);
        if (r < 0 && errno == EINTR) continue;
        if (r == 1 && read(fds[0], out, sizeof *out) == sizeof *out) *ms = now_ms() - t0;
        break;
    }
    close(fds[0]);
    // A child stuck on the lock would never exit by itself. One that has already exited keeps its
    // pid until reaped, so the signal cannot hit another process.
    kill(pid, SIGKILL);
    reap(pid);
    return true;
}

}  // namespace

KillOutcome kill_anchor_writer(const Anchor& a) {
    KillOutcome o;
    // Starting from a free lock and the first pair means that a half-made second update leaves
    // 3.00 beside 2.00.
    a.reset();
    ATM_CUSTOMER c = update_of(0);
    a.entry(ATM_UPDATE, &c);
    pid_t pid = fork();
    if (pid < 0) return o;
    if (pid == 0) {
        ATM_CUSTOMER d = update_of(1);
        a.dying_update(ATM_UPDATE, &d);
        _exit(0);  // not reached: the update kills its process
    }
    reap(pid);
    ATM_CUSTOMER seen;
    // The reader is finished or killed before the writer starts. Running out of patience still
    // counts as ok and shows only as a time of -1; ok is false when a pipe or fork fails.
    o.ok = call_in_child(a.entry, ATM_QUERY, make_customer("", "", pin0, "", ""), &o.reader_ms,
                         &seen) &&
           call_in_child(a.entry, ATM_UPDATE, update_of(2), &o.writer_ms, &c);
    o.whole = o.reader_ms >= 0 && is_whole(seen);
    // Frees the lock for whoever uses this anchor next.
    a.reset();
    return o;
}

TervKill kill_terv_writer(unsigned max_delay_us, unsigned seed) {
    TervKill k;
    const std::string path = "/dev/shm/TERV-" + std::to_string(geteuid());
    ATM_CUSTOMER c = update_of(0);
    ATM(ATM_UPDATE, &c);  // attached, the table exists
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return k;
    // A read-only view of the live table, used just to watch the repair counter of entries[0],
    // which is taken to be the entry of pin0.
    void* p = mmap(nullptr, sizeof(terv::SharedTable), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return k;
    const auto* t = static_cast<const terv::SharedTable*>(p);
    const uint32_t repairs = __atomic_load_n(&t->entries[0].repairs, __ATOMIC_ACQUIRE);

    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return k;
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        ATM_CUSTOMER u[2] = {update_of(0), update_of(1)};
        // One complete update precedes the ready byte, so the delay runs against a process that is
        // already updating.
        ATM(ATM_UPDATE, &u[0]);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        for (unsigned n = 0;; ++n) ATM(ATM_UPDATE, &u[n & 1]);
    }
    // Otherwise the read below would block forever if the child died before sending its byte.
    close(ready[1]);
    char x;
    bool started = pid > 0 && read(ready[0], &x, 1) == 1;
    close(ready[0]);
    if (pid > 0) {
        std::minstd_rand rng(seed);
        // With max_delay_us at 200 this gives 0 to 200 microseconds, as nanoseconds. The limit
        // must stay below 1000000, since nanosleep rejects a tv_nsec of a full second. The same
        // seed gives the same delay.
        timespec d = {0, long(rng() % (max_delay_us + 1)) * 1000};
        nanosleep(&d, nullptr);
        kill(pid, SIGKILL);
        reap(pid);
    }
    if (started) {
        ATM_CUSTOMER q = make_customer("", "", pin0, "", "");
        double t0 = now_ms();
        ATM(ATM_QUERY, &q);
        k.outcome.reader_ms = now_ms() - t0;
        k.outcome.whole = is_whole(q);
        ATM_CUSTOMER w = update_of(2);
        t0 = now_ms();
        ATM(ATM_UPDATE, &w);
        k.outcome.writer_ms = now_ms() - t0;
        k.outcome.ok = strcmp((const char*)w.first_name, "Ilva") == 0;  // the update was made
        // Compared with the count taken before the fork, so a repair made by either the query or
        // the update above is noticed.
        k.inside = __atomic_load_n(&t->entries[0].repairs, __ATOMIC_ACQUIRE) != repairs;
    }
    munmap(p, sizeof(terv::SharedTable));
    return k;
}

}  // namespace terv_bench
