// A refusal: one line of text that names what cannot be used and why, for
// example "/dev/shm/TERV-1000 belongs to uid 1001; not used". The library
// writes the first one of a process to the system log, terv-stat prints it,
// the teller shows it. The texts that more than one part of the code gives
// are written here once.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#include "compiler.h"

namespace terv {

struct Refusal {
    char reason[200];
};

// Texts said of an object after its name.
// A process of the user holds the object alone, as while it writes it
// afresh, and does not finish.
constexpr const char* being_set_up_text =
    "is being set up by a process that does not finish; not used now";

// Whether snprintf's result `written` fitted in size bytes.
inline bool fits(int written, size_t size) {
    return written >= 0 && static_cast<size_t>(written) < size;
}

// Fills why from fmt; a long reason is cut short.
TERV_PRINTF(2, 3) inline void refuse(Refusal* why, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    (void)vsnprintf(why->reason, sizeof why->reason, fmt, args);
    va_end(args);
}

}  // namespace terv
