// Waiting and waking across processes (platform.h) with futexes on words
// that may lie in memory shared between processes.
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

}  // namespace terv
