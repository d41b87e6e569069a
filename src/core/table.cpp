#include <string.h>

#include "atomics.h"
#include "shared_table.h"

namespace terv {

void table_fill(SharedTable* t) {
    memset(t, 0, sizeof *t);
    for (unsigned i = 0; i < customer_count; ++i) {
        SharedEntry& e = t->entries[i];
        uint64_t words[record_words];
        memcpy(words, &sample_customers[i], sizeof words);
        memcpy(e.names, words, sizeof e.names);
        e.pin = words[first_changing_word];
        e.pin_mask = pin_text_mask(e.pin);
        memcpy(e.slots[0], &words[first_changing_word], sizeof e.slots[0]);
        memcpy(e.slots[1], &words[first_changing_word], sizeof e.slots[1]);
    }
    t->header.layout_version = table_layout_version;
    t->header.size = sizeof *t;
    t->header.entry_count = customer_count;
    t->header.next_owner = 1;
    // Last, so that a table cut short while being filled is never valid.
    store_release(&t->header.magic, table_magic);
}

const SharedEntry* table_find(const SharedTable* t, uint64_t pin) {
    uint64_t mask = pin_text_mask(pin);
    if (mask == 0) return nullptr;
    // PINs are unique, so the first match is the only one.
    for (const SharedEntry& e : t->entries) {
        // cppcheck-suppress useStlAlgorithm ; two entries, and predicted() matters
        if (pin_matches(e, pin, mask)) return predicted(&e);
    }
    return nullptr;
}

namespace {

bool has_nul(const uint8_t* field, size_t width) { return memchr(field, 0, width) != nullptr; }

// Whether every field of the record holds its NUL.
bool fields_end(const ATM_CUSTOMER& r) {
    return has_nul(r.first_name, sizeof r.first_name) && has_nul(r.last_name, sizeof r.last_name) &&
           has_nul(r.pin_number, sizeof r.pin_number) &&
           has_nul(r.checking_balance, sizeof r.checking_balance) &&
           has_nul(r.savings_balance, sizeof r.savings_balance);
}

// What is wrong with entry e, or null. Each word is loaded once (writers
// may change the slots meanwhile: a slot that an update of this library
// writes holds the entry's PIN and a NUL in each balance at every instant,
// as the last byte of a balance field is only ever written with a NUL).
const char* entry_fault(const SharedEntry& e) {
    uint64_t pin = load_relaxed(&e.pin);
    uint64_t mask = pin_text_mask(pin);
    if (mask == 0 || load_relaxed(&e.pin_mask) != mask)
        return "holds an entry whose PIN mask does not match its PIN";
    uint64_t words[record_words];
    for (unsigned i = 0; i < first_changing_word; ++i) words[i] = load_relaxed(&e.names[i]);
    constexpr uint64_t pin_bytes = (uint64_t{1} << (8 * sizeof(ATM_CUSTOMER::pin_number))) - 1;
    for (const uint64_t* slot : e.slots) {
        for (unsigned i = 0; i < changing_words; ++i)
            words[first_changing_word + i] = load_relaxed(&slot[i]);
        if (((words[first_changing_word] ^ pin) & pin_bytes) != 0)
            return "holds an entry whose balances name another PIN";
        ATM_CUSTOMER r;
        memcpy(&r, words, sizeof r);
        if (!fields_end(r)) return "holds an entry with a field that does not end (no NUL)";
    }
    return nullptr;
}

}  // namespace

const char* table_fault(const SharedTable* t) {
    if (!table_header_valid(t)) return "holds no valid table";
    uint64_t next = load_relaxed(&t->header.next_owner);
    if (next == 0 || next > max_owner_id) return "has no owner id left";
    for (const SharedEntry& e : t->entries) {
        if (const char* fault = entry_fault(e)) return fault;
    }
    return nullptr;
}

}  // namespace terv
