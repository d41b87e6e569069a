// What a writer killed inside its lock leaves to the next callers: whether
// a reader gets an answer and a whole record, and how long the next writer
// waits. Callers that never get in are given up on after `patience_ms`.
#pragma once

#include "anchors.h"

namespace terv_bench {

constexpr double patience_ms = 1000;

struct KillOutcome {
    bool ok = false;          // the experiment itself ran (forks, pipes)
    double reader_ms = -1;    // -1: no answer within patience_ms
    bool whole = false;       // the reader's record: both balances of one update
    double writer_ms = -1;    // -1: not in within patience_ms
};

// A writer of `a` killed between its two writes, inside the lock (the
// anchor's dying update): then one reader, then one writer, each in a
// process of its own. The anchor is reset afterwards.
KillOutcome kill_anchor_writer(const Anchor& a);

// A process updating through ATM killed at a random instant (up to
// max_delay_us after it started updating), then one query and one update
// from this process. inside: whether the kill came inside the lock (the
// next writer took the lock over from the dead one).
struct TervKill {
    KillOutcome outcome;
    bool inside = false;
};
TervKill kill_terv_writer(unsigned max_delay_us, unsigned seed);

}  // namespace terv_bench
