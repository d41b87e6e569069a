// Whether this process is the last holder of the user's table (counting
// its own update worker, which ends with it, as part of it). The table
// lives while a process holds it: when the last holder lets go, the next
// process starts it afresh with the sample balances, and everything stored
// in between is gone. Every holder keeps a shared lock on the table's
// holders byte (user_place.h), so the holders are the locks on that byte
// that /proc/locks lists. Two holders that end at the same instant may each
// see the other and neither be told.
#pragma once

#include <sys/types.h>

namespace teller {

enum class Holders {
    none,    // this process holds no table: its end loses nothing
    last,    // no other process holds the table
    others,  // another process holds it too
    unknown  // /proc/locks cannot be read: perhaps the last
};

Holders table_holders(pid_t own_worker = -1);

// What a teller that ends as the last holder says on stderr.
inline constexpr const char* last_holder_note =
    "teller: ended as the last holder: the balances go back to the sample values\n";

// The protocol's and the holder's word for it: "last-holder yes" and so on.
const char* holders_word(Holders holders);

}  // namespace teller
