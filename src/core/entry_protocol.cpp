// The protocol by which many threads of many processes read and write one
// entry of the shared table, and by which writers go on when one of them
// died or stopped at any instant.
//
// Words of an entry (SharedEntry):
//   names, pin, pin_mask
//                  what never changes: record words 0-4 (the names), and the
//                  PIN with a mask over its text, which queries match.
//   version        64 bits: the number of updates so far. slots[version & 1]
//                  holds record words 5-7 (PIN and both balances) as the
//                  last update left them; the other slot is free.
//   owner          0, or the lock word of the one writer's thread (the lock):
//                  its process's owner id and a tag of the thread.
//   sleeping       1 while a writer may be asleep on it (the futex word).
//   hungry         1 while a writer that has waited long wants the next turn.
//   repairs        how often a writer took the lock over from a dead one.
//
// Who writes what: only the holder of owner writes version, slots and
// repairs; writers write sleeping and hungry. Readers write nothing shared
// at all.
//
// An update, holding the lock:
//   1. v := version; build the new words 5-7 from slots[v & 1] and the two
//      balance texts (prepared as masked words before the lock was taken);
//   2. write them to slots[(v + 1) & 1], the free slot, with release
//      stores, so that a reader that sees any of them also sees a version
//      past the one it started from;
//   3. version := v + 1 (release). This single store is the update.
//
// A read (entry_read.h, inline in ATM): v := version (acquire); copy
// slots[v & 1] with acquire loads; the copy is whole when version still
// equals v, else it is made again. The slot a
// reader copies is written only after version has moved on, so a retry
// means an update was completed meanwhile: a reader never waits for a
// writer, whether that writer is running, stopped or dead.
//
// Crash recovery: a writer that dies before step 3 leaves the old words in
// the current slot and some of the new ones in the free slot, which nobody
// reads; one that dies after it leaves the new words current. Either way
// the entry is whole and nothing needs to be repaired but the lock. 64-bit
// versions never wrap, so no reader can take a copy made across a wrap.
//
// The lock: test-and-test-and-set with bounded backoff. A writer takes it
// with a compare-exchange of owner from 0 to its thread's lock word. While it is held, a
// waiter looks at owner with plain loads only, pausing between looks for
// twice as long each time up to a bound, and tries the compare-exchange
// again only when it has seen owner free (and backs off when it loses).
// Spinning pays for a few microseconds only: once the pauses between looks
// have grown to nap_from_pauses, a waiter that finds the lock held naps
// before each further look (platform_nap: some tens of microseconds, or
// the rest of its time slice), giving its processor to whatever else would
// run. On a full machine that is the holder or another process's work; on
// a quiet one the holder then runs its updates without the others pulling
// at its cache lines. Once one holder has kept the lock for a while (the
// same owner through a long run of looks, and no update made meanwhile:
// version has not moved, so the holder is not running), the waiter sleeps,
// for at most about a millisecond each time: it sets sleeping to 1 (a swap,
// a full barrier), looks at owner once more, and sleeps on sleeping while
// that is still 1. Release: swap owner to 0 (a full barrier); only when
// sleeping is 1, set it to 0 and wake one sleeper. So a release makes no system call unless a writer sleeps;
// either the sleeper sees owner change or the releaser sees sleeping. A
// woken writer that then takes the lock cannot know whether others still
// sleep, so it sets sleeping to 1 again, and its own release wakes the next
// one (at most one wake call then finds nobody).
//
// No writer starves: one that has waited long (hungry_pause_limit pauses,
// or hungry_naps naps that gave its processor away) sets hungry and from
// then on looks at every pause, and naps no more. Other writers, the fast
// path included, leave a free lock to it while hungry is set, for a short
// grace at most: after that they take the lock all the same and clear the
// flag, so that a hungry writer that died or stopped holds nobody up for
// longer.
// The hungry writer clears the flag when it gets the lock; any other still
// hungry sets it again at its next look.
//
// Writers that never come: a waiter that has seen the same owner through a
// long run of looks asks whether it lives. A lock word of the waiter's own
// process is a sibling thread's, alive. When owner is a dead process (the
// platform knows: its hold on the table is gone), or names an id that the
// header's counter has not handed out (garbage), the waiter takes owner
// over with a compare-exchange on that value, so exactly one waiter wins,
// and goes on at once: nothing needs to be repaired (see crash recovery).
// A dead waiter leaves nothing behind but perhaps sleeping at 1, which costs
// one wake call that finds nobody. A writer that holds the lock and is
// merely stopped is alive, so writers wait for it; readers do not.
// When the platform cannot tell (this process has lost its means of asking,
// as when the caller closed the library's descriptor), the holder is never
// taken for dead: the waiter sleeps as for a live one, and once such answers
// have lasted unknown_wait_ns (a second, on the platform's coarse clock: a
// sleep may last a millisecond or a whole clock tick, so sleeps are not
// counted) in one call it gives up, without the lock: the update does
// nothing. It neither waits for ever for a holder that may be dead nor takes
// a lock from one that may live.
//
// Owner ids are never reused while the table lives, so the compare-exchange
// that takes a dead owner's lock cannot be fooled by a new holder of the same
// value.
//
// Lock words of threads: a thread's tag is its number from the platform
// (platform_thread_number; on Linux its thread id), asked on the thread's
// first update and kept in a thread-local word; the lock word is the
// process's owner id with the tag above it. No other live thread of the
// process has that number, so tags tell the threads of one process apart:
// a lock word equal to the calling thread's own is held by this very thread
// (only a signal handler asks, below); the rest of the protocol looks only
// at the owner id. Tags come from no counter, so nothing comes round: after
// any number of threads a live thread's tag is its own. A fork child's
// thread has another number than its parent's and asks again (the fork
// hook, entry_fork_child).
// A tag is stored before the thread first tries a lock with it, so that a
// handler interrupting the thread sees the tag its update uses; a handler
// that comes before the store asks for the same number and is done with
// it, lock let go, before the thread goes on.
//
// An update made by a signal handler that interrupted this very thread in
// the middle of an update (for example a handler that calls exit, whose exit
// handlers call ATM): each thread notes the entry it is updating, from
// before it tries the lock until after it let go. When such a nested update
// finds the lock word of its own thread on its entry, an update it
// interrupted (that of the same entry, or one further out when handlers
// nest) holds the lock and cannot go on before the handler returns (and
// exit never returns): the nested update does nothing, at once. Any other
// holder may be held up by this handler too: a sibling thread whose own
// handler waits, in turn, for a lock that the interrupted update holds (two
// threads whose handlers each update the entry the other holds), and a lock
// word cannot tell it from a sibling that is merely slow. So a nested update
// waits nested_wait_ns at most (a tenth of a second, on the coarse clock,
// from its first failed try) and then does nothing, the entry as it was;
// the update it interrupted goes on. A holder that lets go within that time
// is followed as by any update; an interrupted update of the same entry
// reads the entry only once it has the lock, after the handler's update, or
// is done with it.
//
// An update that stores nothing (any give-up above) is never silent: the
// first of a process writes one warning line (platform_warn). One made by a
// nested update is written by the next update of the process that is not
// nested (the interrupted one, when its handler returns), as the handler may
// have interrupted anything; a process whose handler never returns may end
// without it. The caller can tell such an update by its record: no names
// come back.
//
// Thread tags and the note of the update a thread is inside exist for such
// handlers (POSIX signals), and cost a thread-local load on every update.
// A platform where no handler can interrupt a thread in the middle of ATM
// builds with TERV_INTERRUPTING_HANDLERS 0 (compiler.h): every thread of a
// process then writes the same lock word (tag 1), no update is nested, and
// a thread that finds a sibling holding the lock waits, as it waits for any
// live holder.

#include <string.h>

#include "atomics.h"
#include "compiler.h"
#include "entry_read.h"
#include "platform.h"
#include "shared_table.h"

namespace terv {

namespace {

// Pauses between two looks at a held lock: doubling from one up to this
// bound, some 10-40 us (a pause takes some 10-40 ns). A long bound lets the
// lock stay a while with the process that has its cache lines, which on a
// many-core machine is what keeps many writers fast; the hungry flag keeps
// them fair.
constexpr uint32_t max_pauses_per_look = 1024;
// The pauses between two looks from which a waiter naps before each look
// at a held lock (after 63 pauses of waiting, a microsecond or two), and
// how long a nap lasts where the platform can sleep that briefly: long
// against an update (some 15 ns), short against a time slice.
constexpr uint32_t nap_from_pauses = 64;
constexpr uint32_t nap_ns = 50000;
// Pauses with the same holder, and no update made, before a waiter asks
// whether that holder lives, and then sleeps.
constexpr uint32_t idle_pause_limit = 4096;
// What a nap that gave the processor away counts for there: it lasts some
// 50-100 us (the kernel adds its timer slack), as long as the pauses of the
// limit, so a holder that keeps the lock through two naps is judged.
constexpr uint32_t nap_idle_pauses = idle_pause_limit / 2;
// Pauses of waiting after which a writer is hungry: it asks the others to
// leave it the next turn, and looks at every pause.
constexpr uint32_t hungry_pause_limit = 16384;
// Naps that gave the processor away after which a writer is hungry: a
// waiter that naps rarely runs when the lock is free (about half a
// millisecond of waiting).
constexpr uint32_t hungry_naps = 8;
// Pauses for which the others leave a free lock to a hungry writer before
// they take it all the same (the hungry one may have died or stopped).
constexpr uint32_t hungry_grace_pauses = 256;

// ---- the lock ------------------------------------------------------------------

// How long one call waits for a holder that cannot be judged, and how long
// a nested update waits at all, before the update gives up (see above).
constexpr uint64_t unknown_wait_ns = 1000000000u;
constexpr uint64_t nested_wait_ns = 100000000u;

// The entry whose update this thread is inside, innermost (see "An update
// made by a signal handler" above), or null, and this thread's tag shifted into place
// in a lock word (0 until its first update). Per thread, and read by a
// handler on the same thread: one load relative to the thread register
// (initial-exec).
#if TERV_INTERRUPTING_HANDLERS
TERV_THREAD_LOCAL const SharedEntry* updating_here = nullptr;
TERV_THREAD_LOCAL uint64_t thread_tag_bits = 0;

TERV_COLD uint64_t take_thread_tag() {
    uint64_t tag = platform_thread_number();
    // Never on a platform that keeps its word (platform.h); such a tag would
    // only make threads look alike.
    if (tag == 0 || tag > max_thread_tag) tag = max_thread_tag;
    uint64_t bits = lock_word(0, tag);
    thread_tag_bits = bits;
    // Stored before any lock is tried with it (see "Lock words of threads").
    signal_fence();
    return bits;
}

// The calling thread's lock word in the process with owner id self.
inline uint64_t this_threads_lock_word(uint64_t self) {
    uint64_t bits = thread_tag_bits;
    if (TERV_UNLIKELY(bits == 0)) bits = take_thread_tag();
    return self | bits;
}

// Notes that this thread is inside an update of e; the update it
// interrupted (or null) is returned for update_left.
inline const SharedEntry* update_entered(const SharedEntry* e) {
    const SharedEntry* outer = updating_here;
    updating_here = e;
    return outer;
}
inline void update_left(const SharedEntry* outer) { updating_here = outer; }
#else
inline uint64_t this_threads_lock_word(uint64_t self) { return lock_word(self, 1); }
inline const SharedEntry* update_entered(const SharedEntry*) { return nullptr; }
inline void update_left(const SharedEntry*) {}
#endif

// ---- updates that store nothing ---------------------------------------------------

enum class Unstored : uint32_t { none, unknown_holder, nested };

// The first update of the process that stored nothing, until warned of
// (written by a nested update for the next one that is not nested), and
// whether the warning was written.
constinit uint32_t unstored_first = 0;
constinit uint32_t unstored_warned = 0;

TERV_COLD void warn_unstored() {
    if (exchange(&unstored_warned, 1u) != 0) return;
    if (load_relaxed(&unstored_first) == static_cast<uint32_t>(Unstored::unknown_holder))
        platform_warn("an update stored nothing: whether the entry's writer lives could not be "
                      "told for a second (as when this process's descriptor of the table was "
                      "replaced); later ones are not warned of");
    else
        platform_warn("an update made in a signal handler stored nothing: the entry was locked "
                      "by the update it interrupted, or through its short wait; later ones are "
                      "not warned of");
}

// An update gives up without storing: warned of now, or, in a nested
// update, by the next update that is not nested.
TERV_COLD void note_unstored(Unstored why, bool nested) {
    uint32_t none = static_cast<uint32_t>(Unstored::none);
    (void)compare_exchange(&unstored_first, &none, static_cast<uint32_t>(why));
    if (!nested) warn_unstored();
}

// After an update that is not nested: a nested one's warning, if one waits.
inline void warn_unstored_if_noted() {
    if (TERV_UNLIKELY(load_relaxed(&unstored_first) != 0) &&
        load_relaxed(&unstored_warned) == 0)
        warn_unstored();
}

OwnerState owner_state(const SharedTable* t, uint64_t owner, uint64_t mine) {
    uint64_t id = owner_id_of(owner);
    if (id == owner_id_of(mine)) return OwnerState::alive;  // a sibling thread
    // An id the counter has not handed out was never anybody's. The acquire
    // load of owner orders this load after the fetch-add that made the id.
    if (id == 0 || id >= load_acquire(&t->header.next_owner)) return OwnerState::dead;
    return platform_owner_state(id);
}

void pause_for(uint32_t pauses) {
    for (uint32_t i = 0; i < pauses; ++i) cpu_relax();
}

// Sleeps while holder keeps the lock, about a millisecond at most.
void sleep_on_lock(SharedEntry* e, uint64_t holder) {
    exchange(&e->sleeping, 1u);
    if (load_seq_cst(&e->owner) == holder) platform_wait(&e->sleeping, 1);
}

// Takes the lock from 0 or from a holder that never comes again; a writer
// that slept says so, so that the next release wakes whoever still sleeps.
bool take(SharedEntry* e, uint64_t* seen, uint64_t mine, bool slept) {
    if (!compare_exchange(&e->owner, seen, mine)) return false;
    if (slept) exchange(&e->sleeping, 1u);
    return true;
}

// Gives up the wait without the lock; noted for the warning.
TERV_COLD bool give_up(SharedEntry* e, bool hungry, Unstored why, bool nested) {
    if (hungry) store_relaxed(&e->hungry, 0u);  // another hungry one sets it again
    note_unstored(why, nested);
    return false;
}

// The lock when the first try failed. Kept out of line.
// False, without the lock, once a nested update has waited nested_wait_ns,
// and once holders that could not be judged have kept it unknown_wait_ns
// (see above).
TERV_COLD bool lock_contended(SharedTable* t, SharedEntry* e,
                                                    uint64_t mine, bool nested) {
    uint32_t pauses = 1;
    uint32_t idle = 0;    // pauses spent since owner last changed
    uint32_t waited = 0;  // pauses spent in all
    uint32_t deferred = 0;  // pauses a free lock was left to a hungry writer
    uint32_t naps = 0;      // naps that gave the processor away
    uint64_t last_owner = 0;
    uint64_t progress_seen = load_relaxed(&e->version);  // updates, when last judged
    bool slept = false, hungry = false;
    // Coarse clock readings: when this wait began (nested only), when the
    // first answer "unknown" came.
    const uint64_t nested_since = nested ? platform_coarse_ns() : 0;
    uint64_t unknown_since = 0;
    bool unknown_seen = false;
    for (;;) {
        if (nested && platform_coarse_ns() - nested_since >= nested_wait_ns)
            return give_up(e, hungry, Unstored::nested, nested);
        uint64_t owner = load_acquire(&e->owner);
        if (owner == 0) {
            if (!hungry && load_relaxed(&e->hungry) != 0 && deferred < hungry_grace_pauses) {
                pause_for(1);
                ++deferred;
                continue;
            }
            if (take(e, &owner, mine, slept)) {
                // A hungry writer has had its turn; or one that let the
                // grace pass is gone, and the flag must not stay behind.
                if (hungry || deferred >= hungry_grace_pauses) store_relaxed(&e->hungry, 0u);
                return true;
            }
            idle = 0;  // lost to another writer: the lock moves
        } else {
            // The update this handler interrupted holds it (see above).
            if (nested && owner == mine) return give_up(e, hungry, Unstored::nested, nested);
            deferred = 0;
            if (owner != last_owner) {
                last_owner = owner;
                idle = 0;
            }
        }
        if (!hungry && (waited >= hungry_pause_limit || naps >= hungry_naps)) {
            hungry = true;
            pauses = 1;
        }
        if (hungry && load_relaxed(&e->hungry) == 0) store_relaxed(&e->hungry, 1u);
        if (owner == 0 || idle < idle_pause_limit) {
            if (owner != 0 && !hungry && pauses >= nap_from_pauses && platform_nap(nap_ns)) {
                ++naps;
                idle += nap_idle_pauses;
            }
            pause_for(pauses);
            idle += pauses;
            waited += pauses;
            if (!hungry && pauses < max_pauses_per_look) pauses *= 2;
            continue;
        }
        // One holder has kept the lock for a while. Updates made meanwhile
        // mean it runs (it let go and took the lock again): waited for as
        // before. Else it is dead, stopped, or not running.
        if (const uint64_t v = load_relaxed(&e->version); v != progress_seen) {
            progress_seen = v;
            idle = 0;
            continue;
        }
        OwnerState state = owner_state(t, owner, mine);
        if (state == OwnerState::dead) {
            if (take(e, &owner, mine, slept)) {
                if (hungry) store_relaxed(&e->hungry, 0u);
                store_relaxed(&e->repairs, load_relaxed(&e->repairs) + 1);
                return true;
            }
            continue;
        }
        if (state == OwnerState::unknown) {
            const uint64_t now = platform_coarse_ns();
            if (!unknown_seen) {
                unknown_seen = true;
                unknown_since = now;
            } else if (now - unknown_since >= unknown_wait_ns) {
                return give_up(e, hungry, Unstored::unknown_holder, nested);
            }
        }
        sleep_on_lock(e, owner);
        slept = true;
    }
}

}  // namespace

bool entry_lock(SharedTable* t, SharedEntry* e, uint64_t mine, bool nested) {
    uint64_t free = 0;
    if (TERV_LIKELY(load_relaxed(&e->hungry) == 0) &&
        TERV_LIKELY(compare_exchange(&e->owner, &free, mine)))
        return true;
    return lock_contended(t, e, mine, nested);
}

void entry_unlock(SharedEntry* e) {
    exchange(&e->owner, uint64_t{0});
    if (TERV_UNLIKELY(load_seq_cst(&e->sleeping) != 0)) {
        store_relaxed(&e->sleeping, 0u);
        platform_wake(&e->sleeping);
    }
}

// ---- entries ---------------------------------------------------------------------

void entry_update(SharedTable* t, SharedEntry* e, uint64_t self, const BalanceWords& given,
                  ATM_CUSTOMER* out) {
    // The balance words made in registers before the lock is taken: the
    // compiler would otherwise move their shifts into the locked stretch.
    BalanceWords b = given;
    in_register(b.value0), in_register(b.value1), in_register(b.value2);
    in_register(b.mask0), in_register(b.mask1), in_register(b.mask2);
    const uint64_t mine = this_threads_lock_word(self);
    const SharedEntry* outer = update_entered(e);
    // Compiler barriers (no instruction): the note stands before the lock is
    // tried and until it is let go, as a signal handler on this thread sees.
    signal_fence();
    bool locked = entry_lock(t, e, mine, outer != nullptr);
    if (!locked) {
        update_left(outer);
        return;
    }
    uint64_t v = load_relaxed(&e->version);
    // A branch rather than an index computed from v, so that the slot's
    // loads need not wait for the version's (as a reader's).
    const uint64_t* current = (v & 1) ? opaque(e->slots[1]) : opaque(e->slots[0]);
    // Scalars all the way: words kept in an array on the stack would be
    // stored 8 bytes at a time and may be read back 16 at a time by
    // vectorized code, which stalls.
    uint64_t w0 = merge(load_relaxed(&current[0]), b.value0, b.mask0);
    uint64_t w1 = merge(load_relaxed(&current[1]), b.value1, b.mask1);
    uint64_t w2 = merge(load_relaxed(&current[2]), b.value2, b.mask2);
    // Release stores: a reader whose copy sees one of them sees, on
    // reloading the version, at least the v that this writer started from.
    uint64_t* next = e->slots[(v + 1) & 1];
    store_release(&next[0], w0);
    store_release(&next[1], w1);
    store_release(&next[2], w2);
    store_release(&e->version, v + 1);
    entry_unlock(e);
    signal_fence();
    update_left(outer);
    if (TERV_LIKELY(outer == nullptr)) warn_unstored_if_noted();
    const uint64_t words[changing_words] = {w0, w1, w2};
    copy_out(e, words, out);
}

void entry_fork_child() {
#if TERV_INTERRUPTING_HANDLERS
    thread_tag_bits = 0;
#endif
}

}  // namespace terv
