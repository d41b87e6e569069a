#include "byte_lock.h"
#include "system_calls.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>

namespace terv {

namespace {

constexpr int64_t first_nap_ns = 50000;
constexpr int64_t longest_nap_ns = 4000000;
constexpr int64_t ask_every_ns = 100000000;
// How often one lock call interrupted by a signal is made again.
constexpr int interrupted_tries = 100;

// The monotonic clock; false when it cannot be read.
bool now_ns(int64_t* out) {
    struct timespec ts;
    if (sys_clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
    *out = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    return true;
}

void nap(int64_t ns) {
    struct timespec ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    sys_nanosleep(&ts, nullptr);  // a signal only cuts one nap short
}

struct flock one_byte(short type, int64_t at) {
    // The zeroed l_pid is required: the F_OFD_ commands reject any other value.
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    return fl;
}

}  // namespace

bool lock_held_by_another(int err) { return err == EAGAIN || err == EACCES; }

bool lock_byte(int fd, int cmd, short type, int64_t at) {
    struct flock fl = one_byte(type, at);
    // A signal cuts a call short now and then; one that keeps coming (a
    // storm, or a kernel that answers so) must not keep us here for ever.
    for (int tries = 0; sys_fcntl_lock(fd, cmd, &fl) != 0; ++tries) {
        if (errno != EINTR || tries == interrupted_tries) return false;
    }
    return true;
}

int lock_probe(int fd, short type, int64_t at) {
    struct flock fl = one_byte(type, at);
    if (sys_fcntl_lock(fd, F_OFD_GETLK, &fl) != 0) return -1;
    return fl.l_type != F_UNLCK ? 1 : 0;
}

bool answer_within(int (*step)(void* ctx, int64_t spent_ns), void* ctx, int64_t wait_ns,
                   bool when_spent) {
    // Time spent is the clock's; where the clock cannot be read, the naps
    // taken (which a signal may cut short: never more than the clock).
    int64_t start = 0, slept = 0, spent = 0;
    const bool clock = now_ns(&start);
    for (int64_t nap_ns = first_nap_ns;;) {
        int answer = step(ctx, spent);
        if (answer >= 0) return answer != 0;
        int64_t now = 0;
        spent = clock && now_ns(&now) ? now - start : slept;
        if (spent >= wait_ns) return when_spent;
        int64_t ns = nap_ns < wait_ns - spent ? nap_ns : wait_ns - spent;
        nap(ns);
        slept += ns;
        if (nap_ns < longest_nap_ns) nap_ns *= 2;
    }
}

ByteLockWait lock_byte_within(int fd, short type, int64_t at, int64_t wait_ns,
                              const KeepWaiting* keep_waiting) {
    ByteLockWait result = ByteLockWait::timed_out;
    int64_t next_ask = ask_every_ns;
    answer_within(
        [&](int64_t spent) {
            if (lock_byte(fd, F_OFD_SETLK, type, at)) {
                result = ByteLockWait::locked;
                return 1;
            }
            if (!lock_held_by_another(errno)) {
                result = ByteLockWait::failed;  // errno says why
                return 0;
            }
            if (keep_waiting != nullptr && spent >= next_ask) {
                if (!keep_waiting->ask(keep_waiting->ctx)) {
                    result = ByteLockWait::given_up;
                    return 0;
                }
                next_ask = spent + ask_every_ns;
            }
            return -1;
        },
        wait_ns, false);
    return result;
}

}  // namespace terv
