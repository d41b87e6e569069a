// The teller's lock file: one per user, "TERV-teller" in the user's own
// place (the same place and code as the table: user_place.h), shared by all
// the user's tellers. customer_lock.h says what is locked in it, and
// pin_guard.h what its content holds.
#pragma once

#include <string>

#include "user_place.h"

namespace teller {

// The bytes of the lock file that customers' locks use: the place rule
// keeps the bytes below place_free_byte for itself.
inline constexpr long customer_lock_first_byte = terv::place_free_byte;
inline constexpr unsigned long customer_lock_bytes = 4096;
// The lock byte of the wrong-PIN state, which lies in the file's content
// (pin_guard.h says how it is used).
inline constexpr long pin_guard_byte = customer_lock_first_byte + customer_lock_bytes;

// Opens (creating) the user's lock file beside the table that this process
// holds, in the same place: every teller holds the user's one table, so all
// of them share one lock file, whatever the place rule would choose for the
// lock file on its own (a process short of descriptors could otherwise find
// the table in one place and the lock file in the other). The descriptor, or
// -1 with a one-line reason in *why; lock_file_not_yet while this process
// holds no table (it was refused): then it is to be tried again later.
constexpr int lock_file_not_yet = -2;
int open_lock_file(std::string* why);

}  // namespace teller
