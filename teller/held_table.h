// Whether this process holds the user's table, and where. The library keeps
// the descriptor of the table it holds open for as long as the process
// runs, so holding shows as one of the process's descriptors being the
// table's file. Found without opening anything when descriptors are short:
// a process out of them is the very case where the answer matters (a PIN
// that found nobody in a table this process does not hold is no wrong PIN).
#pragma once

#include <sys/stat.h>

#include "user_place.h"

namespace teller {

// The place of the table this process holds (its file in *file when given),
// or PlaceKind::none.
terv::PlaceKind held_table_place(struct stat* file = nullptr);

}  // namespace teller
