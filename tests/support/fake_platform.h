// A platform of the tests' making (the primitives of src/core/platform.h),
// for the core's protocols run inside a test process: the entry protocol on
// a table in the test's own memory, and the attach machine on a user's
// object that the test says who holds.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "../../src/core/platform.h"
#include "../../src/core/shared_table.h"

namespace terv_fake {

// The user's table object and what its other holders do. Lies in memory
// shared with fork children (fake_object()), so that a child's attach finds
// what its parent left.
struct FakeObject {
    terv::SharedTable table;
    uint64_t size;           // the object's size in bytes
    bool held_by_others;     // a hold joins (true) or fills afresh (false)
    char refusal[200];       // nonempty: the hold is refused with this reason
    uint64_t claimed_by_others[4];  // owner ids whose liveness others hold
    // What the attach machine did.
    int holds, patient_holds, let_goes, claims;  // patient: waits for a process setting it up
    uint64_t last_wait_ns;  // how long the last hold would wait for one
    uint64_t last_claimed;
};

FakeObject& fake_object();
// The object as nobody has held it: empty, of the table's size.
void reset_fake_object();

// The coarse clock: set by the test.
extern std::atomic<uint64_t> now_ns;
// Warning lines written, in order.
extern std::vector<std::string> warnings;

// Entry protocol: owners the platform was asked about, waits and wakes, and
// what the platform answers and does in each wait.
extern std::set<uint64_t> asked;
extern std::atomic<int> waits, wakes;
extern std::function<void()> wait_hook;
// Naps taken, what the platform does in each, and whether a nap gave the
// processor away (true) or came back at once.
extern std::atomic<int> naps;
extern std::function<void()> nap_hook;
extern std::atomic<bool> naps_give_way;
// (A plain pointer, constant-initialized: a test may set it while statics
// are initialized.)
extern terv::OwnerState (*owner_state)(uint64_t owner);

// Thread numbers: each thread of the test process gets its own, from 1 up;
// how often one was asked for.
uint32_t this_thread_number();
extern std::atomic<int> thread_number_asks;

}  // namespace terv_fake
