// The seam between the account service and the operating system: the
// primitives that a platform layer (src/linux/) implements, each one job
// with no policy of its own. Everything that decides (when to attach, what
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
// the process ends. patient: wait (about a second) for another process of
// the user that is setting it up; else try once. Null with why filled.
SharedTable* platform_hold_table(TableUse use, bool patient, Refusal* why);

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
// must not take for dead. Slow, but never waits.
enum class OwnerState { dead, alive, unknown };
OwnerState platform_owner_state(uint64_t owner);

// ---- waiting across processes ----------------------------------------------------

// Sleep while *word == value, at most about a millisecond; may return early.
void platform_wait(uint32_t* word, uint32_t value);
// Wake one, or every, sleeper on word (in any process that maps it).
void platform_wake(uint32_t* word);
void platform_wake_all(uint32_t* word);

// ---- time, warnings ----------------------------------------------------------------

// A monotonic clock in nanoseconds, coarse (a few milliseconds) and cheap.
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
