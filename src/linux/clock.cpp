// The coarse clock (platform.h).
#include <time.h>

#include "../core/platform.h"
#include "system_calls.h"

namespace terv {

// CLOCK_MONOTONIC_COARSE: read from the vDSO, no system call.
uint64_t platform_coarse_ns() {
    struct timespec ts;
    // It does not fail with these arguments; were it to, time stands still
    // at 0 (a refusal is then retried once the clock reads again).
    if (sys_clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace terv
