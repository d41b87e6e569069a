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
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "PIN masks assume little-endian words");
    constexpr size_t pin_offset = offsetof(ATM_CUSTOMER, pin_number);
    constexpr size_t pin_width = sizeof(ATM_CUSTOMER::pin_number);
    constexpr unsigned pin_word = pin_offset / 8;
    static_assert(pin_offset % 8 == 0 && pin_width < 8, "the PIN lies within one record word");

    // The caller's text with its NUL, as the low bytes of a 64-bit value.
    uint64_t wanted = 0;
    memcpy(&wanted, pin, pin_width);
    const uint64_t mask = (uint64_t{1} << (8 * (text_length(pin, pin_width) + 1))) - 1;

    int found = -1;
    for (unsigned i = 0; i < customer_count; ++i) {
        // The word holding the PIN also holds balance bytes that writers
        // change, so it is loaded atomically and those bytes masked off.
        uint64_t stored = load_relaxed(&t->entries[i].record[pin_word]);
        if (((stored ^ wanted) & mask) == 0) found = static_cast<int>(i);
    }
    return found;
}

}  // namespace terv
