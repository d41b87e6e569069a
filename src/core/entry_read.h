// The reader's side of the entry protocol (written down in
// entry_protocol.cpp), inline so that a query calls nothing.
#pragma once

#include <string.h>

#include "atomics.h"
#include "shared_table.h"

namespace terv {

// Words 0-4 from the names, 5-7 from registers, so that nothing goes
// through a buffer on the stack on its way to the caller.
inline void copy_out(const SharedEntry* e, const uint64_t* words, ATM_CUSTOMER* out) {
    uint8_t* dst = reinterpret_cast<uint8_t*>(out);
    memcpy(dst, e->names, sizeof e->names);
#pragma GCC unroll 8
    for (unsigned i = 0; i < changing_words; ++i)
        memcpy(dst + changing_offset + sizeof words[i] * i, &words[i], sizeof words[i]);
}

// Acquire loads (plain loads on x86): one that reads a writer's store to the
// slot orders the version's reload after that writer's look at the version,
// so the reload cannot still show the version the copy started from.
inline void load_slot(const uint64_t* slot, uint64_t* words) {
#pragma GCC unroll 4
    for (unsigned i = 0; i < changing_words; ++i) words[i] = load_acquire(&slot[i]);
}

// Copies entry e as a whole, as it stood after some update (or the fill),
// never half-way through one. Never waits for a writer: a retry means that
// an update was completed during the copy.
inline void entry_read(const SharedEntry* e, ATM_CUSTOMER* out) {
    uint64_t words[changing_words];
    for (;;) {
        uint64_t v = load_acquire(&e->version);
        // A branch rather than an index computed from v, so that the slot's
        // loads need not wait for the version's.
        if (v & 1)
            load_slot(e->slots[1], words);
        else
            load_slot(e->slots[0], words);
        if (__builtin_expect(load_relaxed(&e->version) == v, 1)) break;
    }
    copy_out(e, words, out);
}

}  // namespace terv
