#include <string.h>

#include "atomics.h"
#include "shared_table.h"

namespace terv {

void table_fill(SharedTable* t) {
    memset(t, 0, sizeof *t);
    for (unsigned i = 0; i < customer_count; ++i)
        memcpy(t->entries[i].record, &sample_customers[i], sizeof(ATM_CUSTOMER));
    t->header.layout_version = table_layout_version;
    t->header.size = sizeof *t;
    t->header.entry_count = customer_count;
    t->header.next_owner = 1;
    // Last, so that a table cut short while being filled is never valid.
    store_release(&t->header.magic, table_magic);
}

bool table_header_valid(const SharedTable* t) {
    return load_acquire(&t->header.magic) == table_magic &&
           t->header.layout_version == table_layout_version && t->header.size == sizeof *t &&
           t->header.entry_count == customer_count;
}

int table_find(const SharedTable* t, PinKey key) {
    constexpr unsigned pin_word = offsetof(ATM_CUSTOMER, pin_number) / 8;
    int found = -1;
    for (unsigned i = 0; i < customer_count; ++i) {
        // The word holding the PIN also holds balance bytes that writers
        // change, so it is loaded atomically and those bytes masked off.
        uint64_t stored = load_relaxed(&t->entries[i].record[pin_word]);
        if (((stored ^ key.bits) & key.mask) == 0) found = static_cast<int>(i);
    }
    return found;
}

}  // namespace terv
