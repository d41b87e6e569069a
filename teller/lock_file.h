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

// Opens (creating) the user's lock file; the descriptor, or -1 with a
// one-line reason in *why.
int open_lock_file(std::string* why);

}  // namespace teller
