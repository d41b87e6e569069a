// Waiting and waking across processes (platform.h), as a bounded sleep.
// WaitOnAddress and WakeByAddressSingle reach only the threads of the
// calling process, and the words lie in memory that other processes map.
// A sleeper therefore sleeps one timer tick at most (Sleep(1): 1 to about
// 16 ms) and looks again; a waker has nothing to do. The cost is latency
// under contention only: a writer that finds an entry locked waits a tick
// instead of being woken when the lock comes free.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "../core/atomics.h"
#include "../core/platform.h"

namespace terv {

void platform_wait(uint32_t* word, uint32_t value) {
    if (load_seq_cst(word) == value) Sleep(1);
}

void platform_wake(uint32_t*) {}
void platform_wake_all(uint32_t*) {}

}  // namespace terv
