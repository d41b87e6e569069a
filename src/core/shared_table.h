// The live customer table as it lies in memory that every client process
// maps. Only fixed-width words, so a 32-bit and a 64-bit process read the
// same layout; the static_asserts pin it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "TERV.h"
#include "atomics.h"
#include "compiler.h"
#include "refusal.h"
#include "sample_customers.h"

namespace terv {

constexpr uint32_t table_magic = 0x56524554u;  // "TERV" in little-endian bytes
constexpr uint32_t table_layout_version = 4;

// Records are handled as 64-bit words. Names and PIN (words 0-4 and the PIN
// bytes of word 5) never change after table_fill; an update changes only the
// balances, which lie in words 5-7 (bytes 46-63).
constexpr unsigned record_words = sizeof(ATM_CUSTOMER) / sizeof(uint64_t);
constexpr unsigned first_changing_word = offsetof(ATM_CUSTOMER, pin_number) / 8;  // word 5
constexpr unsigned changing_words = record_words - first_changing_word;           // 3
constexpr unsigned changing_offset = first_changing_word * 8;                     // byte 40

// Owner ids run from 1 up and are never reused in a table's life; each
// names a byte of the table object that a file lock can cover (a 64-bit
// offset). A lock word (SharedEntry::owner) names the writer's thread: its
// process's owner id in the low owner_id_bits bits and, above them, a tag
// that tells the live threads of one process apart (the thread's number from
// the platform, 1 to max_thread_tag; see entry_protocol.cpp).
constexpr unsigned owner_id_bits = 40;
constexpr uint64_t max_owner_id = (uint64_t{1} << owner_id_bits) - 1;
constexpr uint64_t max_thread_tag = (uint64_t{1} << (64 - owner_id_bits)) - 1;

// The owner id of the process whose thread wrote lock word w.
constexpr uint64_t owner_id_of(uint64_t w) { return w & max_owner_id; }
// The lock word of the thread with tag `tag` of the process with owner id `id`.
constexpr uint64_t lock_word(uint64_t id, uint64_t tag) { return id | tag << owner_id_bits; }

// Three cache lines per entry: what never changes (read by every query and
// never written, so it stays in every core's cache), what readers copy
// (version and the two images of the changing words), and the writer lock.
// See entry_protocol.cpp for the protocol.
struct alignas(64) SharedEntry {
    uint64_t names[first_changing_word];  // record words 0-4: the two names
    uint64_t pin;                         // record word 5 as filled: the PIN's bytes
    uint64_t pin_mask;                    // the bytes of pin up to and including its NUL
    uint64_t reserved0;
    alignas(64) uint64_t version;       // updates so far; slots[version & 1] is current
    uint64_t slots[2][changing_words];  // record words 5-7, current and next
    uint64_t reserved1;
    alignas(64) uint64_t owner;  // lock word of the one writer's thread, 0 when free
    uint32_t sleeping;           // 1 while a writer may sleep on it
    uint32_t repairs;            // locks taken over from a writer that had died (a count
                                 // for terv-stat alone: its wrap drops nothing)
    uint32_t hungry;             // 1 while a writer that has waited long wants the next turn
    uint32_t reserved2[11];
};

struct SharedHeader {
    uint32_t magic;
    uint32_t layout_version;
    uint32_t size;  // sizeof(SharedTable)
    uint32_t entry_count;
    uint64_t next_owner;  // owner ids are handed out from here, never reused
    uint32_t reserved[10];
};

struct SharedTable {
    SharedHeader header;
    SharedEntry entries[customer_count];
};

static_assert(sizeof(SharedHeader) == 64 && offsetof(SharedHeader, next_owner) == 16);
static_assert(offsetof(SharedEntry, pin) == changing_offset &&
              offsetof(SharedEntry, version) == 64 && offsetof(SharedEntry, slots) == 72 &&
              offsetof(SharedEntry, owner) == 128 && offsetof(SharedEntry, sleeping) == 136 &&
              offsetof(SharedEntry, repairs) == 140 && offsetof(SharedEntry, hungry) == 144 &&
              sizeof(SharedEntry) == 192);
static_assert(offsetof(SharedTable, entries) == 64 && sizeof(SharedTable) == 448);

// The caller's PIN field as the low six bytes of a word. The caller has
// usually just written its PIN, and a load is served from the store that
// wrote it at once only when it lies wholly inside that store; one 8-byte
// load over several narrower stores waits for all of them to reach the
// cache. So the field is loaded as bytes 0-3 and 4-5: each lies inside one
// store of a strcpy (which writes a short text as two overlapping 4-byte
// stores), of a 6-byte memcpy (4 and 2) and of a memset, and after stores of
// single bytes it costs no more here than six byte loads, which take more
// instructions on every call.
inline uint64_t caller_pin(const ATM_CUSTOMER* c) {
    static_assert(offsetof(ATM_CUSTOMER, pin_number) == changing_offset &&
                  sizeof(ATM_CUSTOMER::pin_number) == 6);
    uint32_t low;
    uint16_t high;
    memcpy(&low, c->pin_number, sizeof low);
    memcpy(&high, c->pin_number + sizeof low, sizeof high);
    return uint64_t{low} | uint64_t{high} << 32;
}

// The mask over the bytes of v (little-endian) up to and including its first
// NUL byte; 0 when v holds no NUL.
constexpr uint64_t text_mask(uint64_t v) {
    constexpr uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    uint64_t zeros = (v - ones) & ~v & highs;  // lowest set bit: the first NUL byte
    return zeros == 0 ? 0 : zeros ^ (zeros - 1);
}

// The mask over the bytes of a PIN field's text up to and including its NUL;
// 0 when the field holds no NUL.
constexpr uint64_t pin_text_mask(uint64_t word) {
    constexpr uint64_t beyond_pin = 0xFFFF000000000000u;
    return text_mask(word | beyond_pin);
}

// The words of an entry that never change once table_fill wrote them: the
// record's words 0-4 (the names) and 5 (the PIN, with the first two bytes
// of the checking balance as filled), and the mask over the PIN's text.
struct FixedWords {
    uint64_t names[first_changing_word];
    uint64_t pin;
    uint64_t pin_mask;
};

// Those words of each entry as table_fill writes them, computed from the
// sample records when the library is built. A query matches the caller's PIN
// against these and copies the names from here, never from the shared
// table: whatever another process writes over those words of the table
// later can then neither make a PIN match nor reach a caller. A held table is
// joined only when its words are these (table_fault). (Only declared here;
// the definition is constinit, which the check cannot see.)
// NOLINTNEXTLINE(bugprone-dynamic-static-initializers)
extern const FixedWords fixed_words[customer_count];

// Writes a fresh table: header and the initial contents. The caller must have
// the table to itself.
void table_fill(SharedTable* t);

// Whether t's header is what table_fill writes. The magic is written last
// (release), so a table cut short while being filled is never valid.
inline bool table_header_valid(const SharedTable* t) {
    return load_acquire(&t->header.magic) == table_magic &&
           t->header.layout_version == table_layout_version && t->header.size == sizeof *t &&
           t->header.entry_count == customer_count;
}

// Why an object of `size` bytes cannot hold a table of this layout, or null.
inline const char* table_size_fault(uint64_t size) {
    return size == sizeof(SharedTable) ? nullptr : "is not a table of this version";
}

// The one judgement of whether a held object can be the table: its size
// (table_size_fault), then its words (table_fault; t is read only when the
// size is right, so that a short object is never touched beyond its end).
// Null when it can; else the fault, with why filled as "PATH FAULT; not
// used". The library asks when it joins a held table, terv-stat (and
// through it the teller) when it looks at one.
const char* judge_table(const char* path, uint64_t size, const SharedTable* t, Refusal* why);

// Why a table that others hold cannot be joined, or null when it can: its
// header is not what table_fill writes, its owner counter has no id left, or
// its words disagree with themselves: an entry's names, PIN or PIN mask are
// not those table_fill writes (fixed_words), a slot holds another PIN, or a
// balance of a slot has no NUL. A table of this library never fails it;
// another process of the user may have written over it. The library asks
// when it joins a held table, terv-stat when it looks at one: one judgement.
const char* table_fault(const SharedTable* t);

// Whether the PIN text of entry f equals the text in the caller's PIN field
// (caller_pin): the same bytes up to and including the NUL. A caller's field
// without a NUL matches nothing, as every stored PIN ends within the field.
inline bool pin_matches(const FixedWords& f, uint64_t pin) {
    return ((f.pin ^ pin) & f.pin_mask) == 0;
}

// The same entry as it came out of a branch on pin_matches, hidden from the
// optimizer so that it does not compute the address from the comparison: the
// processor predicts the branch and starts loading from the entry at once,
// without waiting for the caller's PIN.
template <typename Entry>
inline Entry* predicted(Entry* e) {
    return opaque(e);
}

// The index of the entry of `fixed` whose PIN text equals the text in the
// caller's PIN field (caller_pin), or -1. table_find on fixed_words.
int fixed_find(const FixedWords* fixed, uint64_t pin);

// The entry of t whose PIN text equals the text in the caller's PIN field
// (caller_pin): the same bytes up to and including the NUL, or null.
// PINs are written only by table_fill, and matched against fixed_words.
const SharedEntry* table_find(const SharedTable* t, uint64_t pin);

// The caller's two balance texts, NULs included, as they go into the
// changing words (record words 5-7): the bytes and a mask over them. The
// bytes behind each NUL are not in the mask and keep what they held.
struct BalanceWords {
    uint64_t value0, value1, value2;
    uint64_t mask0, mask1, mask2;
};

inline uint64_t merge(uint64_t word, uint64_t value, uint64_t mask) {
    return (word & ~mask) | (value & mask);
}

// A 9-byte balance field of the caller, loaded one byte at a time (see
// caller_pin), as bytes 0-7 and byte 8, with the mask over its text and NUL.
// False when the field holds no NUL.
inline bool balance_field(const uint8_t* field, uint64_t* lo, uint64_t* hi, uint64_t* mask_lo,
                          uint64_t* mask_hi) {
    uint64_t v = 0;
    TERV_UNROLL(8)
    for (unsigned i = 0; i < 8; ++i) v |= uint64_t{load_relaxed(&field[i])} << (8 * i);
    uint8_t last = load_relaxed(&field[8]);
    *lo = v;
    *hi = last;
    if (uint64_t mask = text_mask(v)) {
        *mask_lo = mask;
        *mask_hi = 0;
        return true;
    }
    *mask_lo = ~uint64_t{0};
    *mask_hi = 0xFF;
    return last == 0;
}

// Both balances of the caller's record; false when either holds no NUL, as
// such a text does not fit the entry's field.
inline bool balance_words(const ATM_CUSTOMER* c, BalanceWords* b) {
    static_assert(offsetof(ATM_CUSTOMER, checking_balance) == changing_offset + 6 &&
                  offsetof(ATM_CUSTOMER, savings_balance) == changing_offset + 15 &&
                  changing_words == 3);
    uint64_t c_lo, c_hi, cm_lo, cm_hi, s_lo, s_hi, sm_lo, sm_hi;
    if (!balance_field(c->checking_balance, &c_lo, &c_hi, &cm_lo, &cm_hi)) return false;
    if (!balance_field(c->savings_balance, &s_lo, &s_hi, &sm_lo, &sm_hi)) return false;
    // checking: bytes 6-7 of word 5 and 0-6 of word 6; savings: byte 7 of
    // word 6 and all of word 7.
    b->value0 = c_lo << 48;
    b->value1 = c_lo >> 16 | c_hi << 48 | s_lo << 56;
    b->value2 = s_lo >> 8 | s_hi << 56;
    b->mask0 = cm_lo << 48;
    b->mask1 = cm_lo >> 16 | cm_hi << 48 | sm_lo << 56;
    b->mask2 = sm_lo >> 8 | sm_hi << 56;
    return true;
}

// Stores the two balances into entry e of t and copies the stored entry to
// out, which it writes only after releasing the entry's lock; self is this
// process's owner id. Does nothing (leaves out as it was, and warns once per
// process) when made by a signal handler in the middle of an update of this
// very thread while that update holds e's lock, or while the lock stays held
// through a short wait, or when the holder of e's lock keeps it for long and
// the platform cannot tell whether it lives (see entry_protocol.cpp).
void entry_update(SharedTable* t, SharedEntry* e, uint64_t self, const BalanceWords& b,
                  ATM_CUSTOMER* out);

// The writer lock of an entry (see entry_protocol.cpp), taken with mine, the
// calling thread's lock word (lock_word of this process's owner id). nested:
// the caller interrupted an update of this very thread; then false, without
// the lock, when this thread holds it, or after a short wait. Also false,
// without the lock, when the holder keeps it for long and cannot be judged.
bool entry_lock(SharedTable* t, SharedEntry* e, uint64_t mine, bool nested);
void entry_unlock(SharedEntry* e);

// In a fork child, before anything else: the calling thread's tag is its
// parent thread's, whose number another thread of the child may get; it is
// asked for again at the next update.
void entry_fork_child();

}  // namespace terv
