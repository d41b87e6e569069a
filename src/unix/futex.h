#pragma once

#include <stdint.h>

namespace terv {

// Futex on a word that may lie in memory shared between processes. A sleeper
// waits on one channel (0-31) of the word; futex_wake_channel wakes one
// sleeper of its channel.
void futex_wait_briefly(uint32_t* word, uint32_t value, unsigned channel = 0);
void futex_wake_channel(uint32_t* word, unsigned channel);
void futex_wake_all(uint32_t* word);  // every sleeper, whatever its channel

}  // namespace terv
