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
//   owner          0, or the owner id of the one writer (the lock).
//   tail, head     tickets: tail is the next one to hand out, head the one
//                  whose turn it is. They order queued writers; owner alone
//                  decides who holds the lock.
//   head_sleepers, release_sleepers
//                  writers asleep, or about to sleep, on head or on releases.
//   releases       bumped by a release that has a writer to wake on it.
//   repairs        how often a writer took the lock over from a dead one.
//
// Who writes what: only the holder of owner writes version, slots, head,
// releases and repairs. Readers write nothing shared at all.
//
// An update, holding the lock:
//   1. v := version; build the new words 5-7 from slots[v & 1] and the two
//      balance texts (prepared as masked words before the lock was taken);
//   2. write them to slots[(v + 1) & 1], the free slot (a release fence
//      first, so that a reader that sees any of these stores also sees a
//      version past the one it started from);
//   3. version := v + 1 (release). This single store is the update.
//
// A read (entry_read.h, inline in ATM): v := version (acquire); copy
// slots[v & 1]; acquire fence; the copy
// is whole when version still equals v, else it is made again. The slot a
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
// The lock. Fast path: while no writer is queued (tail == head) and the
// lock is free, a compare-exchange of owner from 0 to self takes it without
// a ticket. Otherwise a writer takes a ticket (fetch-add of tail) and waits
// until head equals it and owner is 0, then takes owner with a
// compare-exchange. It waits with plain loads, pausing in proportion to the
// number of writers ahead of it; once nothing has moved (head, owner) for a
// while it sleeps for at most about a millisecond: on head with its
// ticket's channel when its turn has not come, on releases when it has and
// the lock is still held. Release: a queued holder sets head to its ticket
// + 1 (so the next writer in line may go); every holder then swaps owner to
// 0. Both are full barriers, after which the releaser looks at the sleeper
// counts: only when one is nonzero does it wake the one writer whose turn
// is next (its ticket's channel on head), or bump releases and wake the
// writer waiting there. A sleeper counts itself (a full barrier) before its
// last look at what it waits for, so either it sees the change or the
// releaser sees it, and the word it sleeps on changes after that look.
//
// Writers that never come: after nothing has moved for a while, a waiter
// looks at the lock.
//   - owner is a dead process (the platform knows: its hold on the table is
//     gone), or an id the header's counter has not handed out yet (garbage):
//     the waiter takes owner over with a compare-exchange on that value, so
//     exactly one waiter wins, and goes on at once (see crash recovery). The
//     next in line (one ticket from head, or the holder's own successor when
//     it held without a ticket) does so at once, the others only after a
//     further slice, so that the queue keeps its order.
//   - owner is 0 but the writer whose turn it is has not taken the lock (it
//     died or stopped while queued, or is not running; it polls at every
//     pause while its turn is near, so a short while tells): the next writer
//     in line takes the lock out of turn, the others only after a slice. Its release sets head past its own
//     ticket; writers whose tickets were passed over take new ones.
// A writer that holds the lock and is merely stopped is alive, so writers
// wait for it; readers do not.
//
// Owner ids are never reused while the table lives, so the compare-exchange
// that takes a dead owner's lock cannot be fooled by a new holder of the same
// value.

#include <string.h>

#include "atomics.h"
#include "entry_read.h"
#include "platform.h"
#include "shared_table.h"

namespace terv {

namespace {

// Pauses between two looks at the lock: one for the next in line, more per
// further writer ahead, up to a bound. (A pause takes some 10-40 ns.)
constexpr uint32_t pauses_per_writer_ahead = 4;
constexpr uint32_t max_pauses_per_look = 32;
// Pauses with nothing moving before a waiter looks at the holder, and then
// sleeps.
constexpr uint32_t idle_pause_limit = 4096;
// Pauses with the lock free and head not moving before the next writer in
// line takes the lock out of turn: the writer whose turn it is polls at
// every pause, so it is not running (or dead) when it lets this many pass.
constexpr uint32_t turn_pause_limit = 64;
constexpr unsigned channels = 32;

// ---- reading and writing the changing words ----------------------------------

// ---- the lock ------------------------------------------------------------------

bool owner_may_live(const SharedTable* t, uint64_t owner, uint64_t self) {
    if (owner == self) return true;  // another thread of this process
    // An id the counter has not handed out was never anybody's. The acquire
    // load of owner orders this load after the fetch-add that made the id.
    if (owner >= load_acquire(&t->header.next_owner)) return false;
    return platform_owner_alive(owner);
}

void pause_for(uint32_t pauses) {
    for (uint32_t i = 0; i < pauses; ++i) cpu_relax();
}

// Sleeps until head moves from `seen`, or about a millisecond.
void sleep_on_head(SharedEntry* e, uint32_t seen, uint32_t ticket) {
    fetch_add(&e->head_sleepers, 1u);
    if (load_seq_cst(&e->head) == seen) platform_wait(&e->head, seen, ticket % channels);
    fetch_sub(&e->head_sleepers, 1u);
}

// Sleeps until owner is no longer `holder`, or about a millisecond.
void sleep_on_owner(SharedEntry* e, uint64_t holder) {
    fetch_add(&e->release_sleepers, 1u);
    uint32_t seen = load_seq_cst(&e->releases);
    if (load_seq_cst(&e->owner) == holder) platform_wait(&e->releases, seen, 0);
    fetch_sub(&e->release_sleepers, 1u);
}

// The lock by ticket, and whatever has to be done about writers that never
// come. Kept out of line: without contention the fast path takes the lock.
__attribute__((noinline, cold)) LockHold lock_queued(SharedTable* t, SharedEntry* e,
                                                      uint64_t self) {
    uint32_t ticket = fetch_add(&e->tail, 1u);
    uint32_t last_head = ticket - 1;  // anything: the first look counts as a change
    uint64_t last_owner = self;
    uint32_t idle = 0;          // pauses since head or owner last changed
    unsigned quiet_slices = 0;  // sleeps after which nothing had changed
    for (;;) {
        uint32_t head = load_acquire(&e->head);
        uint64_t owner = load_acquire(&e->owner);
        int32_t ahead = static_cast<int32_t>(ticket - head);
        if (ahead < 0) {  // passed over while it did not come: queue again
            ticket = fetch_add(&e->tail, 1u);
            continue;
        }
        if (ahead == 0 && owner == 0) {
            if (compare_exchange(&e->owner, &owner, self)) return {ticket, true};
            continue;
        }
        if (head != last_head || owner != last_owner) {
            last_head = head;
            last_owner = owner;
            idle = 0;
            quiet_slices = 0;
        }
        if (owner == 0 && ahead == 1 && idle >= turn_pause_limit) {
            // The writer whose turn it is does not come (see turn_pause_limit).
            if (compare_exchange(&e->owner, &owner, self)) return {ticket, true};
            continue;
        }
        if (idle < idle_pause_limit) {
            uint32_t pauses = ahead <= 1 ? 1 : static_cast<uint32_t>(ahead - 1) * pauses_per_writer_ahead;
            if (pauses > max_pauses_per_look) pauses = max_pauses_per_look;
            pause_for(pauses);
            idle += pauses;
            continue;
        }
        // Nothing has moved for a while. The next in line acts at once, the
        // others a slice later, so that the queue keeps its order.
        bool next_in_line = ahead <= 1;
        if (owner != 0 && (next_in_line || quiet_slices > 0) && !owner_may_live(t, owner, self)) {
            if (compare_exchange(&e->owner, &owner, self)) {
                store_relaxed(&e->repairs, load_relaxed(&e->repairs) + 1);
                return {ticket, true};
            }
            continue;
        }
        if (owner == 0 && (next_in_line || quiet_slices > 0)) {
            // The writer whose turn it is has not come: it died or stopped
            // while queued, or is not running.
            if (compare_exchange(&e->owner, &owner, self)) return {ticket, true};
            continue;
        }
        if (ahead == 0)
            sleep_on_owner(e, owner);
        else
            sleep_on_head(e, head, ticket);
        if (load_acquire(&e->head) == head && load_acquire(&e->owner) == owner) ++quiet_slices;
    }
}

}  // namespace

LockHold entry_lock(SharedTable* t, SharedEntry* e, uint64_t self) {
    if (load_relaxed(&e->tail) == load_relaxed(&e->head)) {
        uint64_t free = 0;
        if (compare_exchange(&e->owner, &free, self)) return {0, false};
    }
    return lock_queued(t, e, self);
}

void entry_unlock(SharedEntry* e, LockHold hold) {
    uint32_t head = load_relaxed(&e->head);
    if (hold.queued) {
        // head stays put while the lock is held; it is past the ticket only
        // when another release moved it after this writer last looked.
        uint32_t next = hold.ticket + 1;
        if (static_cast<int32_t>(next - head) > 0) head = next;
        exchange(&e->head, head);
    }
    exchange(&e->owner, uint64_t{0});
    if (__builtin_expect(load_seq_cst(&e->head_sleepers) != 0, 0))
        platform_wake(&e->head, head % channels);
    if (__builtin_expect(load_seq_cst(&e->release_sleepers) != 0, 0)) {
        fetch_add(&e->releases, 1u);
        platform_wake(&e->releases, 0);
    }
}

// ---- entries ---------------------------------------------------------------------

void entry_update(SharedTable* t, SharedEntry* e, uint64_t self, const BalanceWords& b,
                  ATM_CUSTOMER* out) {
    LockHold hold = entry_lock(t, e, self);
    uint64_t v = load_relaxed(&e->version);
    const uint64_t* current = e->slots[v & 1];
    // Scalars all the way: words kept in an array on the stack would be
    // stored 8 bytes at a time and may be read back 16 at a time by
    // vectorized code, which stalls.
    uint64_t w0 = merge(load_relaxed(&current[0]), b.value0, b.mask0);
    uint64_t w1 = merge(load_relaxed(&current[1]), b.value1, b.mask1);
    uint64_t w2 = merge(load_relaxed(&current[2]), b.value2, b.mask2);
    uint64_t* next = e->slots[(v + 1) & 1];
    fence_release();
    store_relaxed(&next[0], w0);
    store_relaxed(&next[1], w1);
    store_relaxed(&next[2], w2);
    store_release(&e->version, v + 1);
    entry_unlock(e, hold);
    const uint64_t words[changing_words] = {w0, w1, w2};
    copy_out(e, words, out);
}

}  // namespace terv
