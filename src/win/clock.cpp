// The coarse clock (platform.h): GetTickCount64 reads the tick count from
// memory the kernel shares with every process, no system call; it moves in
// steps of the timer tick (about 16 ms).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "system_calls.h"

#include "../core/platform.h"

namespace terv {

uint64_t platform_coarse_ns() { return sys::GetTickCount64() * 1000000u; }

}  // namespace terv
