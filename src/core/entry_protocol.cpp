// The protocol by which many threads of many processes read and write one
// entry of the shared table, and by which a successor repairs an entry whose
// writer died at any instant.
//
// Words of an entry (SharedEntry):
//   lock           0, or the owner id of the one writer; lock_waiters marks
//                  that somebody may sleep on the word and must be woken.
//   seq            a sequence counter: odd exactly while record is written.
//   journal        the complete new 64-byte image of the update in progress.
//   journal_state  journal_pending while journal must still reach record.
//
// Who writes what: only the holder of lock writes seq, record, journal and
// journal_state. Readers write nothing shared on their common path.
//
// An update, holding lock:
//   1. build the new image locally from record and the two balance texts;
//   2. journal := image, then journal_state := pending (release);
//   3. seq := odd (a release fence orders it before the record stores);
//   4. record := image, word by word;
//   5. seq := even (release);
//   6. journal_state := idle (release), then release lock.
//
// A read copies record between two loads of seq and retries when seq was odd
// or changed (a seqlock). After a bounded number of tries, which only a
// writer stalled or dead inside steps 3-5 can cause, it takes lock itself and
// copies record while holding it.
//
// Crash recovery: a waiter that finds the holder of lock dead (the platform
// knows: the dead process's hold on the table is gone) takes lock over with
// a compare-exchange on the dead owner's value, so exactly one waiter wins,
// and then, before anything else:
//   - journal_state pending: the writer died after step 2. journal holds the
//     complete new image, so it is written again through steps 3-6; rewriting
//     words that already hold the image is harmless. The update takes effect.
//   - journal_state idle: the writer died before step 2 or after step 6;
//     record is whole (the old or the new image) and is kept.
// seq is made even in both cases. Readers therefore see either the old or the
// new balances of the interrupted update, never a mix, and record is never
// written past its fields because only whole 64-byte images are stored.
//
// Owner ids are never reused while the table lives, so the compare-exchange
// that takes a dead owner's lock cannot be fooled by a new holder of the same
// value.

#include <string.h>

#include "atomics.h"
#include "customer_text.h"
#include "platform.h"
#include "shared_table.h"

namespace terv {

namespace {

// Spins before sleeping on a busy lock; a holder keeps it for well under a
// microsecond unless it is descheduled or dead.
constexpr int lock_spins = 200;
// Seqlock retries before a reader falls back to taking the lock.
constexpr int read_tries = 1000;

void load_words(const uint64_t* src, uint64_t* dst) {
#pragma GCC unroll 8
    for (unsigned i = 0; i < record_words; ++i) dst[i] = load_relaxed(&src[i]);
}

void store_words(uint64_t* dst, const uint64_t* src) {
#pragma GCC unroll 8
    for (unsigned i = 0; i < record_words; ++i) store_relaxed(&dst[i], src[i]);
}

// Word by word from registers: a copy through a buffer on the stack would
// make the caller's wide loads wait for the narrow stores before them.
void copy_out(const uint64_t* image, ATM_CUSTOMER* out) {
    uint8_t* dst = reinterpret_cast<uint8_t*>(out);
#pragma GCC unroll 8
    for (unsigned i = 0; i < record_words; ++i)
        memcpy(dst + sizeof image[i] * i, &image[i], sizeof image[i]);
}

// Steps 3-5. seq may already be odd when a successor repeats an interrupted
// write; it ends even either way.
void write_record(SharedEntry* e, const uint64_t* image) {
    uint32_t odd = load_relaxed(&e->seq) | 1u;
    store_relaxed(&e->seq, odd);
    fence_release();
    store_words(e->record, image);
    store_release(&e->seq, odd + 1);
}

void recover(SharedEntry* e) {
    if (load_acquire(&e->journal_state) == journal_pending) {
        uint64_t image[record_words];
        load_words(e->journal, image);
        write_record(e, image);
        store_release(&e->journal_state, journal_idle);
        store_relaxed(&e->repairs, load_relaxed(&e->repairs) + 1);
    } else {
        uint32_t seq = load_relaxed(&e->seq);
        if (seq & 1u) store_release(&e->seq, seq + 1);
    }
}

bool try_take(SharedEntry* e, uint32_t* seen, uint32_t desired) {
    return compare_exchange(&e->lock, seen, desired);
}

// The slow path of entry_lock: sleep on the lock word, and take the lock
// over when its holder has died.
__attribute__((noinline, cold)) void lock_contended(SharedEntry* e, uint32_t self) {
    const uint32_t mine = self | lock_waiters;  // others may be asleep too
    bool check_owner = true;
    for (;;) {
        uint32_t seen = load_relaxed(&e->lock);
        if (seen == 0) {
            if (try_take(e, &seen, mine)) return;
            continue;
        }
        uint32_t owner = seen & ~lock_waiters;
        if (check_owner && owner != self && !platform_owner_alive(owner)) {
            if (try_take(e, &seen, mine)) {
                recover(e);
                return;
            }
            continue;
        }
        if (!(seen & lock_waiters)) {
            uint32_t marked = seen | lock_waiters;
            if (!try_take(e, &seen, marked)) continue;
            seen = marked;
        }
        platform_wait(&e->lock, seen);
        // Whether woken or timed out, the holder may have died meanwhile.
        check_owner = load_relaxed(&e->lock) == seen;
    }
}

}  // namespace

void entry_lock(SharedEntry* e, uint32_t self) {
    for (int i = 0; i < lock_spins; ++i) {
        uint32_t seen = 0;
        if (try_take(e, &seen, self)) return;
        cpu_relax();
    }
    lock_contended(e, self);
}

void entry_unlock(SharedEntry* e) {
    if (exchange_release(&e->lock, 0) & lock_waiters) platform_wake_all(&e->lock);
}

namespace {

// One seqlock read: true when the copy in out is a whole entry.
inline __attribute__((always_inline)) bool try_read(SharedEntry* e, ATM_CUSTOMER* out) {
    uint32_t seq = load_acquire(&e->seq);
    if (seq & 1u) return false;
    uint64_t image[record_words];
    load_words(e->record, image);
    fence_acquire();
    if (load_relaxed(&e->seq) != seq) return false;
    copy_out(image, out);
    return true;
}

// A reader that found an update under way: retries for a while, then takes
// the lock, which only a writer stalled or dead while storing the record
// makes necessary.
__attribute__((noinline, cold)) void read_contended(SharedEntry* e, uint32_t self,
                                                    ATM_CUSTOMER* out) {
    for (int i = 0; i < read_tries; ++i) {
        cpu_relax();
        if (try_read(e, out)) return;
    }
    uint64_t image[record_words];
    entry_lock(e, self);
    load_words(e->record, image);
    entry_unlock(e);
    copy_out(image, out);
}

}  // namespace

void entry_read(SharedEntry* e, uint32_t self, ATM_CUSTOMER* out) {
    if (!try_read(e, out)) read_contended(e, self, out);
}

void entry_update(SharedEntry* e, uint32_t self, const uint8_t* checking, const uint8_t* savings,
                  ATM_CUSTOMER* out) {
    entry_lock(e, self);
    uint64_t image[record_words];
    load_words(e->record, image);
    ATM_CUSTOMER stored;
    memcpy(&stored, image, sizeof stored);
    copy_text(stored.checking_balance, checking, sizeof stored.checking_balance);
    copy_text(stored.savings_balance, savings, sizeof stored.savings_balance);
    memcpy(image, &stored, sizeof image);

    store_words(e->journal, image);
    store_release(&e->journal_state, journal_pending);
    write_record(e, image);
    store_release(&e->journal_state, journal_idle);
    entry_unlock(e);
    *out = stored;
}

}  // namespace terv
