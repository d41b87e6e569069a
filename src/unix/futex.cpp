#include "futex.h"

#include <limits.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace terv {

namespace {
// A sleeper wakes at least this often to look at the lock holder again.
constexpr long wait_slice_ns = 1000000;

uint32_t channel_bit(unsigned channel) { return uint32_t{1} << (channel % 32); }
}  // namespace

void futex_wait_briefly(uint32_t* word, uint32_t value, unsigned channel) {
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time (a vDSO read).
    struct timespec until;
    if (clock_gettime(CLOCK_MONOTONIC, &until) != 0) return;
    until.tv_nsec += wait_slice_ns;
    if (until.tv_nsec >= 1000000000) {
        until.tv_nsec -= 1000000000;
        until.tv_sec += 1;
    }
    syscall(SYS_futex, word, FUTEX_WAIT_BITSET, value, &until, nullptr, channel_bit(channel));
}

void futex_wake_channel(uint32_t* word, unsigned channel) {
    syscall(SYS_futex, word, FUTEX_WAKE_BITSET, 1, nullptr, nullptr, channel_bit(channel));
}

void futex_wake_all(uint32_t* word) {
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace terv
