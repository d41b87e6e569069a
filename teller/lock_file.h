// The teller's lock file: one per user, in the user's own place, shared by
// all the user's tellers (customer_lock.h says what is locked in it).
#pragma once

#include <string>

namespace teller {

// The bytes of the lock file that customers' locks use.
inline constexpr long customer_lock_first_byte = 1L << 20;
inline constexpr unsigned long customer_lock_bytes = 4096;

// Opens (creating) the user's lock file; the descriptor, or -1 with a
// one-line reason in *why.
int open_lock_file(std::string* why);

}  // namespace teller
