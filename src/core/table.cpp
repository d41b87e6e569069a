#include <string.h>

#include "atomics.h"
#include "shared_table.h"

namespace terv {

namespace {

// Record word `word` of r, bytes little-endian.
constexpr uint64_t record_word(const ATM_CUSTOMER& r, unsigned word) {
    const uint8_t* fields[] = {r.first_name, r.last_name, r.pin_number, r.checking_balance,
                               r.savings_balance};
    const size_t widths[] = {sizeof r.first_name, sizeof r.last_name, sizeof r.pin_number,
                             sizeof r.checking_balance, sizeof r.savings_balance};
    uint64_t w = 0;
    size_t at = 0;  // offset of the field in the record: the fields lie back to back
    for (unsigned f = 0; f < 5; ++f) {
        for (size_t i = 0; i < widths[f]; ++i, ++at)
            if (at / 8 == word) w |= uint64_t{fields[f][i]} << (8 * (at % 8));
    }
    return w;
}

constexpr FixedWords fixed_of(const ATM_CUSTOMER& r) {
    FixedWords f = {};
    for (unsigned i = 0; i < first_changing_word; ++i) f.names[i] = record_word(r, i);
    f.pin = record_word(r, first_changing_word);
    f.pin_mask = pin_text_mask(f.pin);
    return f;
}

}  // namespace

alignas(64) constinit const FixedWords fixed_words[customer_count] = {fixed_of(sample_records[0]),
                                                                      fixed_of(sample_records[1])};

void table_fill(SharedTable* t) {
    memset(t, 0, sizeof *t);
    for (unsigned i = 0; i < customer_count; ++i) {
        SharedEntry& e = t->entries[i];
        uint64_t words[record_words];
        memcpy(words, &sample_customers[i], sizeof words);
        memcpy(e.names, fixed_words[i].names, sizeof e.names);
        e.pin = fixed_words[i].pin;
        e.pin_mask = fixed_words[i].pin_mask;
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

int fixed_find(const FixedWords* fixed, uint64_t pin) {
    // PINs are unique, so the first match is the only one.
    static_assert(customer_count == 2);
    if (TERV_LIKELY(pin_matches(fixed[0], pin))) return 0;
    return pin_matches(fixed[1], pin) ? 1 : -1;
}

const SharedEntry* table_find(const SharedTable* t, uint64_t pin) {
    int i = fixed_find(fixed_words, pin);
    return i < 0 ? nullptr : predicted(&t->entries[i]);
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

// What is wrong with entry e, or null; f: its words as table_fill writes
// them. Each word is loaded once (writers may change the slots meanwhile: a
// slot that an update of this library writes holds the entry's PIN and a NUL
// in each balance at every instant, as the last byte of a balance field is
// only ever written with a NUL).
const char* entry_fault(const SharedEntry& e, const FixedWords& f) {
    uint64_t words[record_words];
    bool names_same = true;
    for (unsigned i = 0; i < first_changing_word; ++i) {
        words[i] = load_relaxed(&e.names[i]);
        names_same = names_same && words[i] == f.names[i];
    }
    if (!names_same) return "holds an entry whose names are not those it was filled with";
    if (load_relaxed(&e.pin) != f.pin || load_relaxed(&e.pin_mask) != f.pin_mask)
        return "holds an entry whose PIN or PIN mask is not what it was filled with";
    constexpr uint64_t pin_bytes = (uint64_t{1} << (8 * sizeof(ATM_CUSTOMER::pin_number))) - 1;
    for (const uint64_t* slot : e.slots) {
        for (unsigned i = 0; i < changing_words; ++i)
            words[first_changing_word + i] = load_relaxed(&slot[i]);
        if (((words[first_changing_word] ^ f.pin) & pin_bytes) != 0)
            return "holds an entry whose balances name another PIN";
        ATM_CUSTOMER r;
        memcpy(&r, words, sizeof r);
        if (!fields_end(r)) return "holds an entry with a balance that does not end (no NUL)";
    }
    return nullptr;
}

}  // namespace

const char* table_fault(const SharedTable* t) {
    if (!table_header_valid(t)) return "holds no valid table";
    uint64_t next = load_relaxed(&t->header.next_owner);
    if (next == 0 || next > max_owner_id) return "has no owner id left";
    for (unsigned i = 0; i < customer_count; ++i) {
        if (const char* fault = entry_fault(t->entries[i], fixed_words[i])) return fault;
    }
    return nullptr;
}

const char* judge_table(const char* path, uint64_t size, const SharedTable* t, Refusal* why) {
    const char* fault = table_size_fault(size);
    if (fault == nullptr) fault = table_fault(t);
    if (fault != nullptr) refuse(why, "%s %s; not used", path, fault);
    return fault;
}

}  // namespace terv
