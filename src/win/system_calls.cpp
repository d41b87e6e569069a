// The table of KERNEL32 and ADVAPI32 functions (system_calls.h): every row
// null, the real function, until a test replaces one.
#include "system_calls.h"

namespace terv {

constinit SystemCalls system_calls = {};

}  // namespace terv
