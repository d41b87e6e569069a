#pragma once

#include <stdint.h>

namespace terv {

// Futex on a word that may lie in memory shared between processes.
void futex_wait_briefly(uint32_t* word, uint32_t value);  // at most about a millisecond
void futex_wake_one(uint32_t* word);
void futex_wake_all(uint32_t* word);

}  // namespace terv
