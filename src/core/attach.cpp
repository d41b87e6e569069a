// The process's attachment to the user's one customer table: when it
// attaches, what a refusal costs, which table it joins, its owner id, and
// how it lets go. The same on every platform; the platform layer gives the
// primitives (platform.h): holding the object, owner liveness, the attach
// lock and the hooks at fork, exit and unload. See table_object.cpp in
// src/linux/ and src/win/ for how each platform holds the object and keeps
// each owner's liveness.
//
// Attaching, once per process, on the first call (nothing runs at load):
//   1. hold the user's object "TERV" (platform_hold_table). Nobody else
//      holding it: the platform gives it room for the table (a limit below
//      the table's size, or a full file system, is a refusal, never a signal
//      on the first store), and the core fills it (table_fill). Others
//      holding it: refuse an object whose size or header is wrong
//      (judge_table; joining grows nothing);
//   2. take an owner id from the header's counter and claim its liveness
//      (platform_claim_owner);
//   3. publish table and id (release store of phase).
// A crash at any step leaves nothing behind: an unfinished fill is redone by
// the next process to find nobody holding, and the platform's holds die
// with their holder.
//
// A signal handler that calls ATM while its own thread is attaching (from
// before the fork hooks are registered until the phase is published) is
// refused at once: the attach it interrupted cannot go on before the handler
// returns, so waiting for it (or for the attach lock, or for the hooks'
// one-time registration) could never end. A thread-local flag says so; one
// load, on the slow path only. A handler on a thread that merely waits for
// another thread's attach waits too, as that attach goes on.
//
// A held table is joined only when its words agree with themselves
// (judge_table, the same judgement as terv-stat's: the size, the header, the
// owner counter, each entry's names, PIN and PIN mask as table_fill writes
// them, the PIN of its slots and a NUL in each balance); otherwise it is
// refused (and said so), and rebuilt once nobody holds it. A process of the
// user may write over the table later, at any time: a query still matches
// the PIN against, and copies the names from, the library's own image of
// those words (fixed_words), and every field is handed out with its NUL
// (entry_read.h).
//
// Refusal: remembered in the phase with the time of the next try, at most
// every refusal_retry_ns, read from the platform's coarse clock (on Linux
// the vDSO: no system call). Until then every call returns at once, and
// while one thread retries, the others return at once too instead of
// queueing behind it. A retry does not wait for a hold that another process
// of the user keeps (the first try waits up to a second for it, as for a
// process that is attaching at that moment): a stalled process then costs
// each retry a few system calls, not a second. The first refusal of a
// process is written as a warning (platform_warn); ATM itself has no way to
// tell its caller. Every limit met on the way (descriptors, address space
// for the mapping, the file size limit, the system's tables, memory) is such
// a refusal, never a signal or a hang.
//
// fork: a child must hold nothing of its parent's. The attach runs under
// the attach lock, which the platform's fork hook takes before the fork: a
// fork never lands between a hold and its publication, and the child hook
// (attach_fork_child_hook) lets go of what was published (only what is
// still this process's own: see platform_let_go) and resets the phase so
// that the child's first call attaches anew with its own id (and its thread
// takes a tag of its own: entry_fork_child). The hooks are
// registered before the first attach starts. A fork from a signal handler
// that interrupted the attaching thread itself cannot wait for that attach;
// its child may keep what the attach had opened so far.
//
// Ending takes no lock and waits for nothing:
//   exit: the process marks itself closed so that its threads do nothing
//     more, and leaves the object and its mapping to the system (other
//     threads may still be reading the mapping). Every entry lock is free
//     unless one of its own threads is inside an update at that very
//     instant; that update has taken effect or not, whole, and the next
//     writer takes the lock over, as from a writer killed at any instant.
//   unload (dlclose): the same, then let go (platform_let_go), so that the
//     process's holds drop there and then. A thread still inside ATM at
//     unload is the caller's fault (the code itself goes away); the entry
//     stays whole all the same.
// No hook waits on a lock, so none can wait on one its own process holds
// (as when a signal handler calls exit in the middle of an update).

#include "attach.h"

#include "atomics.h"
#include "compiler.h"
#include "platform.h"
#include "shared_table.h"

namespace terv {

namespace {

constexpr uint32_t phase_detached = 0, phase_attaching = 1, phase_attached = 2,
                   phase_closed = 3, phase_refused = 4;
constexpr int id_tries = 64;
constexpr uint64_t refusal_retry_ns = 100000000u;
// How long a first try waits for another process of the user that is setting
// the object up.
constexpr uint64_t set_up_wait_ns = 1000000000u;

struct ProcessState {
    uint32_t phase;
    uint64_t self;
    SharedTable* table;
    uint32_t refused_before;  // a refusal happened: a retry in progress is not waited for
    uint32_t warned;          // the warning was written
    alignas(8) uint64_t retry_at;  // platform_coarse_ns of the next try after a refusal
};

constinit ProcessState state = {phase_detached, 0, nullptr, 0, 0, 0};
constinit bool exiting = false;
// True while this thread is attaching (see the top of this file). Read by a
// signal handler on the same thread; where no handler interrupts a thread
// (compiler.h) there is nothing to guard, and no per-thread word.
#if TERV_INTERRUPTING_HANDLERS
TERV_THREAD_LOCAL bool attaching_here = false;
#else
constexpr bool attaching_here = false;
#endif

// Step 1 on the held object: filled when fresh, judged when joined.
bool use_table(SharedTable* t, bool fresh, uint64_t size, const char* path, Refusal* why) {
    if (fresh) {
        table_fill(t);
        return true;
    }
    return judge_table(path, size, t, why) == nullptr;
}

// Step 2: an owner id whose liveness nobody holds. Ids are 64 bits and never
// handed out twice; the last ones still name a byte a lock can cover. No id
// above max_owner_id is ever taken (nor asked about: see owner_state in
// entry_protocol.cpp), so the platform never sees one.
uint64_t take_owner_id(SharedTable* t) {
    for (int i = 0; i < id_tries; ++i) {
        uint64_t id = fetch_add(&t->header.next_owner, uint64_t{1});
        if (id == 0 || id > max_owner_id) return 0;
        if (platform_claim_owner(id)) return id;
    }
    return 0;
}

bool attach_object(Refusal* why) {
    const bool patient = load_relaxed(&state.refused_before) == 0;
    SharedTable* t = platform_hold_table(use_table, patient ? set_up_wait_ns : 0, why);
    if (t == nullptr) return false;
    uint64_t id = take_owner_id(t);
    if (id == 0) {
        refuse(why, "no owner id left in the table");
        platform_let_go(t);
        return false;
    }
    state.table = t;
    state.self = id;
    return true;
}

bool attach_locked(Refusal* why) {
    platform_attach_lock();
    bool attached = attach_object(why);
    platform_attach_unlock();
    return attached;
}

void note_refusal(const Refusal& why) {
    store_relaxed(&state.retry_at, platform_coarse_ns() + refusal_retry_ns);
    store_relaxed(&state.refused_before, 1u);
    if (exchange_release(&state.warned, 1u) == 0) platform_warn(why.reason);
}

void publish(uint32_t phase) {
    store_release(&state.phase, phase);
    platform_wake_all(&state.phase);
}

void set_attaching_here([[maybe_unused]] bool on) {
#if TERV_INTERRUPTING_HANDLERS
    attaching_here = on;
    signal_fence();  // as a handler on this thread sees it
#endif
}

// Kept out of line: ATM's common path only tests the phase.
TERV_COLD bool attach_slowly() {
    // A signal handler that interrupted this thread's own attach.
    if (attaching_here) return false;
    for (;;) {
        uint32_t phase = load_acquire(&state.phase);
        if (phase == phase_attached) break;
        if (phase == phase_closed) return false;
        if (phase == phase_refused && platform_coarse_ns() < load_relaxed(&state.retry_at))
            return false;
        if (phase == phase_attaching) {
            // The first attach is waited for; a retry after a refusal is not.
            if (load_relaxed(&state.refused_before) != 0) return false;
            platform_wait(&state.phase, phase);
            continue;
        }
        set_attaching_here(true);
        choose_wide_access();
        platform_prepare_hooks();
        if (!compare_exchange(&state.phase, &phase, phase_attaching)) {
            set_attaching_here(false);
            continue;
        }
        Refusal why = {};
        bool attached = attach_locked(&why);
        if (!attached) note_refusal(why);
        publish(attached ? phase_attached : phase_refused);
        set_attaching_here(false);
        return attached;
    }
    return true;
}

}  // namespace

bool table_attached(Attachment* out) {
    if (load_acquire(&state.phase) != phase_attached) return false;
    out->table = state.table;
    out->self = state.self;
    return true;
}

bool table_attach(Attachment* out) {
    // The slow path fills in nothing itself, so that *out can stay in registers.
    if (load_acquire(&state.phase) != phase_attached && !attach_slowly()) return false;
    out->table = state.table;
    out->self = state.self;
    return true;
}

void attach_fork_child_hook() {
    entry_fork_child();
    if (state.table != nullptr) platform_let_go(state.table);
    state = ProcessState{phase_detached, 0, nullptr, 0, 0, 0};
}

void attach_exit_hook() { exiting = true; }

void attach_unload_hook() {
    uint32_t phase = phase_attached;
    if (compare_exchange(&state.phase, &phase, phase_closed) && !exiting)
        platform_let_go(state.table);
}

}  // namespace terv
