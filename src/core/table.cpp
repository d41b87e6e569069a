#include <string.h>

#include "atomics.h"
#include "customer_text.h"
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

bool table_header_valid(const SharedTable* t, size_t size) {
    return size == sizeof *t && load_acquire(&t->header.magic) == table_magic &&
           t->header.layout_version == table_layout_version && t->header.size == sizeof *t &&
           t->header.entry_count == customer_count;
}

int table_find(const SharedTable* t, const uint8_t* pin) {
    constexpr size_t pin_offset = offsetof(ATM_CUSTOMER, pin_number);
    constexpr size_t pin_width = sizeof(ATM_CUSTOMER::pin_number);
    constexpr unsigned first_word = pin_offset / 4;
    constexpr unsigned last_word = (pin_offset + pin_width - 1) / 4;
    int found = -1;
    for (unsigned i = 0; i < customer_count; ++i) {
        // The words holding the PIN also hold balance bytes that writers
        // change, so they are loaded atomically; the PIN bytes themselves
        // never change.
        uint32_t words[last_word - first_word + 1];
        for (unsigned w = first_word; w <= last_word; ++w)
            words[w - first_word] = load_relaxed(&t->entries[i].record[w]);
        const uint8_t* stored = reinterpret_cast<const uint8_t*>(words) + pin_offset % 4;
        if (same_text(stored, pin, pin_width)) found = static_cast<int>(i);
    }
    return found;
}

}  // namespace terv
