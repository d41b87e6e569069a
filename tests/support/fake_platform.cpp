/*
 * Implements the core's platform calls so that a test scripts their answers and counts their use.
 * Holds, releases and claims work on one object in shared memory, which fork children see too; the
 * clock, hooks, warnings and wait counters are ordinary globals, copied at a fork. That object
 * starts zeroed, with size 0, until reset_fake_object() gives it the table's size.
 */
#include "fake_platform.h"

#include <pthread.h>
#include <string.h>
#include <sys/mman.h>

#include "../../src/core/attach.h"

namespace terv_fake {

std::atomic<uint64_t> now_ns{0};
std::vector<std::string> warnings;
std::set<uint64_t> asked;
std::atomic<int> waits{0}, wakes{0};
std::function<void()> wait_hook;
std::atomic<int> naps{0};
std::function<void()> nap_hook;
std::atomic<bool> naps_give_way{true};
terv::OwnerState (*owner_state)(uint64_t owner) = nullptr;
std::atomic<int> thread_number_asks{0};

uint32_t this_thread_number() {
    static std::atomic<uint32_t> handed_out{0};
    // Initialized on a thread's first call, so each thread keeps its number.
    thread_local uint32_t number = ++handed_out;
    return number;
}

FakeObject& fake_object() {
    static FakeObject* object = [] {
        // Shared with children forked after this first call; a child that makes the first call
        // itself gets a mapping of its own.
        void* p = mmap(nullptr, sizeof(FakeObject), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) abort();
        return static_cast<FakeObject*>(p);
    }();
    return *object;
}

void reset_fake_object() {
    memset(&fake_object(), 0, sizeof(FakeObject));
    fake_object().size = sizeof(terv::SharedTable);
}

}  // namespace terv_fake

namespace terv {

using namespace terv_fake;

SharedTable* platform_hold_table(TableUse use, uint64_t wait_ns, Refusal* why) {
    FakeObject& o = fake_object();
    ++o.holds;
    if (wait_ns > 0) ++o.patient_holds;
    o.last_wait_ns = wait_ns;
    if (o.refusal[0] != 0) {
        refuse(why, "%s", o.refusal);
        return nullptr;
    }
    // The second argument is true for a fresh table. When use refuses, held_by_others stays as it
    // was, so the next hold after a failed first one is fresh again.
    if (!use(&o.table, !o.held_by_others, o.size, "fake-object", why)) return nullptr;
    o.held_by_others = true;  // this process holds it from now on
    return &o.table;
}

void platform_let_go(SharedTable*) { ++fake_object().let_goes; }

bool platform_claim_owner(uint64_t id) {
    FakeObject& o = fake_object();
    ++o.claims;
    // Unused slots are 0 after a reset, so a claim of id 0 is refused. Refused claims count in
    // claims but leave last_claimed alone.
    for (uint64_t other : o.claimed_by_others)
        if (other == id) return false;
    o.last_claimed = id;
    return true;
}

OwnerState platform_owner_state(uint64_t owner) {
    asked.insert(owner);
    return owner_state != nullptr ? owner_state(owner) : OwnerState::alive;
}

void platform_wait(uint32_t*, uint32_t) {
    ++waits;
    // Runs on the waiting thread in place of blocking; the wait ends when the hook returns.
    if (wait_hook) wait_hook();
}
void platform_wake(uint32_t*) { ++wakes; }
bool platform_nap(uint32_t) {
    ++naps;
    if (nap_hook) nap_hook();
    return naps_give_way;
}
void platform_wake_all(uint32_t*) {}

uint32_t platform_thread_number() {
    ++thread_number_asks;
    return this_thread_number();
}

uint64_t platform_coarse_ns() { return now_ns.load(); }

void platform_warn(const char* line) { warnings.emplace_back(line); }

// A fork child forgets its parent's attachment, as the platform's hook does.
void platform_prepare_hooks() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    // Handlers registered with pthread_atfork add up, so a second registration would run the hook
    // twice in each child.
    pthread_once(&once, [] { pthread_atfork(nullptr, nullptr, attach_fork_child_hook); });
}

void platform_attach_lock() {}
void platform_attach_unlock() {}

}  // namespace terv
