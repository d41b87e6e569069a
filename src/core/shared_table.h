// The live customer table as it lies in memory that every client process
// maps. Only fixed-width words, so a 32-bit and a 64-bit process read the
// same layout; the static_asserts pin it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "TERV.h"
#include "sample_customers.h"

namespace terv {

constexpr uint32_t table_magic = 0x56524554u;  // "TERV" in little-endian bytes
constexpr uint32_t table_layout_version = 2;

// Lock word of an entry: 0 when free, otherwise the holder's owner id, with
// lock_waiters set once somebody may be sleeping on the word.
constexpr uint32_t lock_waiters = 0x80000000u;
constexpr uint32_t max_owner_id = lock_waiters - 1;

constexpr uint32_t journal_idle = 0;
constexpr uint32_t journal_pending = 1;

// Records are copied as 64-bit words: fewer loads on the read path. Each
// word is loaded and stored atomically, so the seqlock's copy has no data race.
constexpr unsigned record_words = sizeof(ATM_CUSTOMER) / sizeof(uint64_t);

// One cache line each for what readers read (seq, record) and for what only
// writers touch (lock, journal_state, journal), so that taking the lock and
// keeping the journal do not take the readers' lines away from them.
struct alignas(64) SharedEntry {
    uint32_t seq;      // even while stable, odd while record is written
    uint32_t repairs;  // updates of dead writers finished by a successor
    uint32_t reserved0[14];
    alignas(64) uint64_t record[record_words];  // the ATM_CUSTOMER bytes
    alignas(64) uint32_t lock;                  // serializes writers of this entry
    uint32_t journal_state;  // journal_pending while journal holds an image being stored
    uint32_t reserved1[14];
    alignas(64) uint64_t journal[record_words];  // the whole new image of an update in progress
};

struct SharedHeader {
    uint32_t magic;
    uint32_t layout_version;
    uint32_t size;  // sizeof(SharedTable)
    uint32_t entry_count;
    uint32_t next_owner;  // owner ids are handed out from here, never reused
    uint32_t reserved[11];
};

struct SharedTable {
    SharedHeader header;
    SharedEntry entries[customer_count];
};

static_assert(sizeof(SharedHeader) == 64);
static_assert(offsetof(SharedEntry, record) == 64 && offsetof(SharedEntry, lock) == 128 &&
              offsetof(SharedEntry, journal) == 192 && sizeof(SharedEntry) == 256);
static_assert(offsetof(SharedTable, entries) == 64 && sizeof(SharedTable) == 576);

// A caller's PIN ready for matching: its text with the NUL as the low bytes
// of a 64-bit word, and a mask over exactly those bytes.
struct PinKey {
    uint64_t bits;
    uint64_t mask;
};

// The key of the PIN in c, read with one load; false when the PIN field
// holds no NUL, which matches no entry.
inline bool pin_key(const ATM_CUSTOMER* c, PinKey* key) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "PIN keys assume little-endian words");
    static_assert(offsetof(ATM_CUSTOMER, pin_number) % 8 == 0 &&
                  sizeof(ATM_CUSTOMER::pin_number) == 6);
    uint64_t word;  // the PIN and the two bytes behind it, all inside the record
    memcpy(&word, reinterpret_cast<const uint8_t*>(c) + offsetof(ATM_CUSTOMER, pin_number),
           sizeof word);
    constexpr uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    constexpr uint64_t beyond_pin = 0xFFFF000000000000u;
    uint64_t v = word | beyond_pin;
    uint64_t zeros = (v - ones) & ~v & highs;  // lowest set bit: the first NUL byte
    if (zeros == 0) return false;
    key->mask = zeros ^ (zeros - 1);  // the bytes up to and including that NUL
    key->bits = word & key->mask;
    return true;
}

// Writes a fresh table: header and the initial contents. The caller must have
// the table to itself.
void table_fill(SharedTable* t);

// Whether t's header is what table_fill writes.
bool table_header_valid(const SharedTable* t);

// Index of the entry whose PIN text equals the key's (the same bytes up to
// and including the NUL), or -1. PINs are written only by table_fill, so they
// are read without the entry protocol.
int table_find(const SharedTable* t, PinKey key);

// Copies entry e as a whole, never half-way through an update of it. out is
// written only once nothing shared is held any more.
void entry_read(SharedEntry* e, uint32_t self, ATM_CUSTOMER* out);

// Stores the two balance texts (each holding its NUL within 9 bytes) into e
// and copies the stored entry to out.
void entry_update(SharedEntry* e, uint32_t self, const uint8_t* checking, const uint8_t* savings,
                  ATM_CUSTOMER* out);

// The writer lock of an entry. Taking it over from a dead holder finishes or
// drops that holder's update first (see entry_protocol.cpp).
void entry_lock(SharedEntry* e, uint32_t self);
void entry_unlock(SharedEntry* e);

}  // namespace terv
