// The reader's side of the entry protocol (written down in
// entry_protocol.cpp), inline so that a query calls nothing.
#pragma once

#include <stddef.h>
#include <string.h>

#include "atomics.h"
#include "compiler.h"
#include "shared_table.h"

namespace terv {

// The last byte of every field of the record that lies in record word
// `word`. In a table that only this library wrote it is always a NUL: names
// and PIN are written once, zero behind their text, and an update writes the
// last byte of a balance only with the NUL of a text that fills the field.
constexpr uint64_t field_ends_in_word(unsigned word) {
    const size_t ends[] = {
        offsetof(ATM_CUSTOMER, first_name) + sizeof(ATM_CUSTOMER::first_name) - 1,
        offsetof(ATM_CUSTOMER, last_name) + sizeof(ATM_CUSTOMER::last_name) - 1,
        offsetof(ATM_CUSTOMER, pin_number) + sizeof(ATM_CUSTOMER::pin_number) - 1,
        offsetof(ATM_CUSTOMER, checking_balance) + sizeof(ATM_CUSTOMER::checking_balance) - 1,
        offsetof(ATM_CUSTOMER, savings_balance) + sizeof(ATM_CUSTOMER::savings_balance) - 1};
    uint64_t mask = 0;
    for (size_t end : ends) {
        // cppcheck-suppress useStlAlgorithm ; a constant expression, five fields
        if (end / 8 == word) mask |= uint64_t{0xFF} << (8 * (end % 8));
    }
    return mask;
}

// field_ends_in_word of every record word, computed when the library is
// built. A call of the function inside a loop is a constant only where the
// optimizer chooses to evaluate it (GCC at -O2 does not: it built the array
// above on the stack and ran the loop on every query); an element of a
// constexpr array at an index the unrolled loop knows is always folded.
struct FieldEndMasks {
    uint64_t word[record_words];
};
constexpr FieldEndMasks all_field_ends() {
    FieldEndMasks m{};
    for (unsigned w = 0; w < record_words; ++w) m.word[w] = field_ends_in_word(w);
    return m;
}
inline constexpr FieldEndMasks field_ends = all_field_ends();
static_assert(field_ends.word[5] == 0x0000FF0000000000u && field_ends.word[6] == 0x00FF000000000000u &&
              field_ends.word[7] == 0xFF00000000000000u);

// Record words 5-7 from registers to the caller's record, each field's last
// byte handed out as a NUL whatever the table holds: another process of the
// user may write over the table at any time, and no field may reach the
// caller without its NUL. (ANDs with constants; for a table of this library
// they change nothing.)
inline void copy_changing(const uint64_t* words, ATM_CUSTOMER* out) {
    uint8_t* dst = reinterpret_cast<uint8_t*>(out);
TERV_UNROLL(8)
    for (unsigned i = 0; i < changing_words; ++i) {
        uint64_t word = words[i] & ~field_ends.word[first_changing_word + i];
        memcpy(dst + changing_offset + sizeof word * i, &word, sizeof word);
    }
}

// A query's copy: words 0-4 from the library's own image of the names (see
// fixed_words), 5-7 from registers, so that nothing goes through a buffer on
// the stack on its way to the caller.
inline void copy_out(const FixedWords& f, const uint64_t* words, ATM_CUSTOMER* out) {
    memcpy(out, f.names, sizeof f.names);
    copy_changing(words, out);
}

// An update's copy: the names as the shared entry holds them, each ending in
// its NUL as above.
inline void copy_out(const SharedEntry* e, const uint64_t* words, ATM_CUSTOMER* out) {
    uint8_t* dst = reinterpret_cast<uint8_t*>(out);
TERV_UNROLL(8)
    for (unsigned i = 0; i < first_changing_word; ++i) {
        uint64_t word;
        memcpy(&word, &e->names[i], sizeof word);
        word &= ~field_ends.word[i];
        memcpy(dst + sizeof word * i, &word, sizeof word);
    }
    copy_changing(words, out);
}

// Acquire loads (plain loads on x86): one that reads a writer's store to the
// slot orders the version's reload after that writer's look at the version,
// so the reload cannot still show the version the copy started from.
template <typename Words>
TERV_ALWAYS_INLINE void load_slot(const uint64_t* slot, uint64_t* words) {
TERV_UNROLL(4)
    for (unsigned i = 0; i < changing_words; ++i) words[i] = Words::acquire(&slot[i]);
}

// Record words 5-7 of entry e as a whole, as they stood after some update
// (or the fill), never half-way through one, handed to done. Never waits for
// a writer: a retry means that an update was completed during the copy.
// Each slot's path calls done itself, so that a query leaves without a taken
// jump whichever slot is current (a jump costs about half a nanosecond here;
// atm.cpp is built so that GCC does not merge the two calls again).
template <typename Words, typename Done>
TERV_ALWAYS_INLINE void read_changing_by(const SharedEntry* e, Done done) {
    for (;;) {
        uint64_t words[changing_words];
        uint64_t v = Words::acquire(&e->version);
        // A branch rather than an index computed from v, so that the slot's
        // loads need not wait for the version's.
        if (v & 1) {
            load_slot<Words>(e->slots[1], words);
            if (TERV_LIKELY(Words::relaxed(&e->version) == v)) return done(words);
        } else {
            load_slot<Words>(e->slots[0], words);
            if (TERV_LIKELY(Words::relaxed(&e->version) == v)) return done(words);
        }
    }
}

// The same by the path of 64-bit words chosen (atomics.h), asked for once
// rather than at every load.
template <typename Done>
TERV_ALWAYS_INLINE void read_changing(const SharedEntry* e, Done done) {
#if TERV_WIDE_CHOICE
    if (sse2_chosen()) return read_changing_by<Sse2Words>(e, done);
#endif
    read_changing_by<PlainWords>(e, done);
}

// Copies entry e as a whole (read_changing), with the names of f, its words
// as table_fill wrote them: a query's answer.
TERV_ALWAYS_INLINE void entry_read(const SharedEntry* e, const FixedWords& f, ATM_CUSTOMER* out) {
#if TERV_WIDE_CHOICE
    if (sse2_chosen()) {
        // The same read and copy in xmm registers (atomics.h).
        static constexpr uint64_t keep[changing_words] = {
            ~field_ends.word[first_changing_word], ~field_ends.word[first_changing_word + 1],
            ~field_ends.word[first_changing_word + 2]};
        static_assert(changing_words == 3 && changing_offset == 40 && sizeof f.names == 40);
        sse2_read_slots(&e->version, e->slots, keep, reinterpret_cast<const uint8_t*>(f.names),
                        reinterpret_cast<uint8_t*>(out));
        return;
    }
#endif
    read_changing_by<PlainWords>(e, [&](const uint64_t* words) { copy_out(f, words, out); });
}

// The same with the names as the shared entry holds them.
inline void entry_read(const SharedEntry* e, ATM_CUSTOMER* out) {
    read_changing(e, [&](const uint64_t* words) { copy_out(e, words, out); });
}

}  // namespace terv
