// What a C or C++ developer would write by hand in place of TERV: the same
// two records in POSIX shared memory, found by PIN and copied out, updated
// in both balances, guarded three ways:
//   mutex    a robust, process-shared pthread mutex; a locker that finds
//            its holder dead (EOWNERDEAD) marks it consistent and goes on
//   seqlock  a sequence counter that readers check around their copy, and
//            a spin lock (compare-exchange) between writers
//   boost    a boost::interprocess::interprocess_mutex
// Each has the signature of ATM, so that every row of the benchmark can run
// any of them, and a twin of its update that dies (SIGKILL) between its two
// writes, inside the lock.
#pragma once

#include <stdint.h>

#include "TERV.h"

namespace terv_bench {

using Entry = void (*)(uint32_t action, P_ATM_CUSTOMER c);

struct Anchor {
    const char* name;
    Entry entry;
    Entry dying_update;  // takes the lock, writes checking, then SIGKILL
    void (*reset)();     // back to the initial records, lock free
};

// Creates the shared objects (under /dev/shm, in this process's namespace)
// and maps them; forked workers inherit the mappings. False with a message.
bool anchors_open();
void anchors_close();

extern const Anchor anchor_mutex, anchor_seqlock, anchor_boost;
extern const Anchor* const anchors[3];

}  // namespace terv_bench
