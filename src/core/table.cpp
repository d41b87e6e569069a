#include <string.h>

#include "atomics.h"
#include "shared_table.h"

namespace terv {

void table_fill(SharedTable* t) {
    memset(t, 0, sizeof *t);
    for (unsigned i = 0; i < customer_count; ++i) {
        SharedEntry& e = t->entries[i];
        memcpy(e.fixed, &sample_customers[i], sizeof(ATM_CUSTOMER));
        memcpy(e.slots[0], &e.fixed[first_changing_word], sizeof e.slots[0]);
        memcpy(e.slots[1], &e.fixed[first_changing_word], sizeof e.slots[1]);
    }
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
        // The PIN's word as filled; its balance bytes are masked off.
        uint64_t stored = t->entries[i].fixed[pin_word];
        if (((stored ^ key.bits) & key.mask) == 0) found = static_cast<int>(i);
    }
    return found;
}

}  // namespace terv
