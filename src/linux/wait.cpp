// Waiting and waking across processes (platform.h) with futexes on words
// that may lie in memory shared between processes.
#include <errno.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include "../core/platform.h"
#include "system_calls.h"

namespace terv {

namespace {
// A sleeper wakes at least this often to look at the lock holder again.
constexpr long wait_slice_ns = 1000000;

void wake(uint32_t* word, int count) { sys_futex_wake(word, count); }
}  // namespace

void platform_wait(uint32_t* word, uint32_t value) {
    struct timespec slice = {0, wait_slice_ns};
    sys_futex_wait(word, value, &slice);
}

void platform_wake(uint32_t* word) { wake(word, 1); }
void platform_wake_all(uint32_t* word) { wake(word, INT_MAX); }

// A timed futex wait on a word of the nap's own, which nobody wakes: a
// sleep that is no cancellation point (nanosleep is one) and makes no call
// outside the layer's table.
bool platform_nap(uint32_t ns) {
    uint32_t nobody = 0;
    struct timespec t = {0, static_cast<long>(ns)};
    if (sys_futex_wait(&nobody, 0, &t) == 0) return true;
    return errno == ETIMEDOUT || errno == EINTR;
}

}  // namespace terv
