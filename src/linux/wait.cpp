// Waiting and waking across processes (platform.h) with futexes on words
// that may lie in memory shared between processes.
#include <limits.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "../core/platform.h"

namespace terv {

namespace {
// A sleeper wakes at least this often to look at the lock holder again.
constexpr long wait_slice_ns = 1000000;

void wake(uint32_t* word, int count) { syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0); }
}  // namespace

void platform_wait(uint32_t* word, uint32_t value) {
    struct timespec slice = {0, wait_slice_ns};
    syscall(SYS_futex, word, FUTEX_WAIT, value, &slice, nullptr, 0);
}

void platform_wake(uint32_t* word) { wake(word, 1); }
void platform_wake_all(uint32_t* word) { wake(word, INT_MAX); }

}  // namespace terv
