// The live customer table as it lies in memory that every client process
// maps. Only fixed-width words, so a 32-bit and a 64-bit process read the
// same layout; the static_asserts pin it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "TERV.h"
#include "sample_customers.h"

namespace terv {

constexpr uint32_t table_magic = 0x56524554u;  // "TERV" in little-endian bytes
constexpr uint32_t table_layout_version = 1;

// Lock word of an entry: 0 when free, otherwise the holder's owner id, with
// lock_waiters set once somebody may be sleeping on the word.
constexpr uint32_t lock_waiters = 0x80000000u;
constexpr uint32_t max_owner_id = lock_waiters - 1;

constexpr uint32_t journal_idle = 0;
constexpr uint32_t journal_pending = 1;

// Records are copied as 64-bit words: fewer loads on the read path. Each
// word is loaded and stored atomically, so the seqlock's copy has no data race.
constexpr unsigned record_words = sizeof(ATM_CUSTOMER) / sizeof(uint64_t);

struct alignas(64) SharedEntry {
    uint32_t seq;            // even while stable, odd while record is written
    uint32_t lock;           // serializes writers of this entry
    uint32_t journal_state;  // journal_pending while journal holds an image being stored
    uint32_t repairs;        // updates of dead writers finished by a successor
    alignas(8) uint64_t record[record_words];   // the ATM_CUSTOMER bytes
    alignas(8) uint64_t journal[record_words];  // the whole new image of an update in progress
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
static_assert(sizeof(SharedEntry) == 192);
static_assert(offsetof(SharedEntry, record) == 16);
static_assert(offsetof(SharedTable, entries) == 64);
static_assert(sizeof(SharedTable) == 448);

// Writes a fresh table: header and the initial contents. The caller must have
// the table to itself.
void table_fill(SharedTable* t);

// Whether t's header is what table_fill writes for a table of `size` bytes.
bool table_header_valid(const SharedTable* t, size_t size);

// Index of the entry whose PIN text equals pin (the same bytes up to and
// including the NUL), or -1; pin must hold its NUL within the field. PINs
// are written only by table_fill, so they are read without the entry protocol.
int table_find(const SharedTable* t, const uint8_t* pin);

// Copies entry e as a whole, never half-way through an update of it.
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
