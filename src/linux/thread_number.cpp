// The calling thread's number (platform.h): its thread id. The kernel keeps
// thread ids below PID_MAX_LIMIT (2^22) and gives none to two live threads.
#include "../core/platform.h"
#include "system_calls.h"

namespace terv {

uint32_t platform_thread_number() { return static_cast<uint32_t>(sys_gettid()); }

}  // namespace terv
