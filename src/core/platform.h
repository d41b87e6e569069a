// The seam between the account service and the operating system: the
// primitives that a platform layer (src/linux/, src/win/) implements, each
// one job with no policy of its own: how long to wait, and which owner ids
// can be asked about, are the core's. Everything that decides (when to attach, what
// a refusal costs, which table may be joined, who owns what) sits above, in
// the core (attach.cpp, entry_protocol.cpp), and works the same on every
// platform. The tests implement these with a fake platform.
#pragma once

#include <stdint.h>

#include "refusal.h"

namespace terv {

struct SharedTable;

// ---- the user's table object -----------------------------------------------------

// What the core does with the object while platform_hold_table holds it, at
// `path`, mapped at t (sizeof(SharedTable) bytes; only the first `size` lie
// inside the object). fresh: nobody else holds it, it is held alone and has
// room for the table, which the core writes afresh; otherwise it is held
// along with others, and the core judges what they left. False is a refusal.
using TableUse = bool (*)(SharedTable* t, bool fresh, uint64_t size, const char* path,
                          Refusal* why);

// Hold or create the user's table object, map it and hand it to use; the
// object stays held (shared, as every holder does) until platform_let_go or
// the process ends. Waits wait_ns at most for another process of the user
// that is setting it up (0: tries once). Null with why filled.
SharedTable* platform_hold_table(TableUse use, uint64_t wait_ns, Refusal* why);

// Let go of the held object and its mapping t (dlclose, a fork child, a
// refusal after the hold); touches only what is still this process's own.
void platform_let_go(SharedTable* t);

// ---- owner ids -------------------------------------------------------------------

// Claim the liveness of owner id `id` (an id taken from the held table's
// counter) for as long as this process holds the table: false when another
// process holds that id's liveness.
bool platform_claim_owner(uint64_t id);

// Whether the process that claimed owner id `owner` still holds the table;
// unknown when this process cannot tell at the moment, which the caller
// must not take for dead. Slow, but never waits. The core asks only of ids
// the table's counter has handed out (1 to max_owner_id).
enum class OwnerState { dead, alive, unknown };
OwnerState platform_owner_state(uint64_t owner);

// ---- waiting across processes ----------------------------------------------------

// Sleep while *word == value, a short while at most (a millisecond, or one
// tick of the system's clock); may return early. The core measures how long
// it waited on platform_coarse_ns, never by counting these.
void platform_wait(uint32_t* word, uint32_t value);
// Wake one, or every, sleeper on word (in any process that maps it).
void platform_wake(uint32_t* word);
void platform_wake_all(uint32_t* word);
// Give the processor away for about ns, to whatever else would run: a
// timed sleep where the platform has one that short (Linux), else the rest
// of the time slice to another ready thread (Windows). True when it did;
// false when it came back at once (nobody else was ready, or it failed).
// May return early. Not a cancellation point.
bool platform_nap(uint32_t ns);

// ---- threads ----------------------------------------------------------------------

// A number of the calling thread, from 1 to 2^24 - 1, that no other thread
// of this process has while both live. Asked once per thread, and only
// where a signal handler can interrupt a thread (TERV_INTERRUPTING_HANDLERS,
// compiler.h); may make a system call.
uint32_t platform_thread_number();

// ---- time, warnings ----------------------------------------------------------------

// A monotonic clock in nanoseconds, coarse (a few milliseconds, at most a
// tick of the system's clock) and cheap.
uint64_t platform_coarse_ns();

// Write one warning line where the user's system keeps such lines.
void platform_warn(const char* line);

// ---- the attach lock -------------------------------------------------------------

// Before an attach starts: the platform's hooks at fork, exit and unload
// (which call attach_*_hook in attach.h) are registered, at the first call
// only; a call that races with the first returns once they are in place.
void platform_prepare_hooks();

// The attach lock: held from before the table is held until the attach is
// published, so that no fork lands in between. Not a cancellation point.
void platform_attach_lock();
void platform_attach_unlock();

}  // namespace terv
