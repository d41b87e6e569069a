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
    // PINs are unique, so the first match is the only one.
    for (const SharedEntry& e : t->entries) {
        // cppcheck-suppress useStlAlgorithm ; two entries, and predicted() matters
        if (pin_matches(e, pin)) return predicted(&e);
    }
    return nullptr;
}

}  // namespace terv
