// The attach lock and the process's hooks on Windows (platform.h).
//
// The attach lock is a slim reader/writer lock of this process, taken
// exclusively. There is nothing to hook: no fork, and with no entry point
// (nothing runs at load) and no C runtime there is no DLL_PROCESS_DETACH
// and no exit handler either. The process's hold ends when the process ends
// (table_object.cpp, "Ending"); a thread that ExitProcess ends inside an
// update leaves the entry whole, and the next writer takes its lock over,
// as from a writer killed at any instant (src/core/entry_protocol.cpp).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "system_calls.h"

#include "../core/platform.h"

namespace terv {

namespace {
constinit SRWLOCK attach_srw = SRWLOCK_INIT;
}  // namespace

void platform_prepare_hooks() {}

void platform_attach_lock() { sys::AcquireSRWLockExclusive(&attach_srw); }
void platform_attach_unlock() { sys::ReleaseSRWLockExclusive(&attach_srw); }

}  // namespace terv
