// What terv-stat tells of the calling user's table, and the one judgement of
// whether a process of the user can have the table now (terv-stat's exit
// status, and the teller's "cannot be used now" in place of "wrong PIN").
#pragma once

#include <stdio.h>

#include "user_place.h"

namespace terv {

// Looks at the user's table without changing anything. With out, writes the
// report there: both places, the table, who holds it and which processes
// (a walk over /proc), its layout version and repair counts. With null out,
// only judges. True when a process of the user can have the table now;
// otherwise false with the reason in *why.
bool report_table(FILE* out, Refusal* why);

}  // namespace terv
