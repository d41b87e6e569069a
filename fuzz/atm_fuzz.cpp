// Fuzz target: sequences of ATM calls on the real shared table, each checked
// against a reference model of the table kept here, written from the rules
// of the interface alone (TERV.h) and not from the library's code.
//
// Input: steps of 1 + 64 bytes.
//   byte 0, bits 0-2  action: 0, 1, 2, 3, 2^31, 2^32-1, 1, 2
//           bits 3-4  PIN: 0 the record's own bytes; 1, 2 the PIN of entry
//                     0 or 1 put over the record's (bytes behind its NUL kept);
//                     3 that PIN with its NUL replaced by the record's byte
//           bit 5     which entry's PIN for source 3
//   bytes 1-64        the caller's record
// A breach of any rule prints what was seen and aborts, which leaves the
// input as a reproducer.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "TERV.h"
#include "private_shm.h"
#include "support/records.h"

namespace {

constexpr size_t entries = 2;
constexpr size_t step_size = 1 + sizeof(ATM_CUSTOMER);
constexpr uint32_t actions[8] = {0, 1, 2, 3, 0x80000000u, 0xFFFFFFFFu, 1, 2};

// The PINs and names of the table never change; these are the initial ones.
ATM_CUSTOMER initial[entries];

[[noreturn]] void breach(const char* what, size_t entry) {
    fprintf(stderr, "atm_fuzz: %s (entry %zu)\n", what, entry);
    abort();
}

// Length of the text in a field, or width when it holds no NUL.
size_t text_length(const uint8_t* field, size_t width) {
    size_t n = 0;
    while (n < width && field[n] != 0) ++n;
    return n;
}

// The byte-by-byte rule: the same bytes up to and including the NUL, which
// must lie within the caller's field.
bool pin_matches(const ATM_CUSTOMER& caller, const ATM_CUSTOMER& stored) {
    size_t n = text_length(caller.pin_number, sizeof caller.pin_number);
    if (n == sizeof caller.pin_number) return false;
    return memcmp(caller.pin_number, stored.pin_number, n + 1) == 0;
}

// Copies src's text with its NUL; the bytes behind the NUL in dst stay.
void store_text(uint8_t* dst, const uint8_t* src, size_t width) {
    size_t n = text_length(src, width);
    memcpy(dst, src, n + 1);
}

bool fields_hold_text(const ATM_CUSTOMER& c) {
    return text_length(c.first_name, sizeof c.first_name) < sizeof c.first_name &&
           text_length(c.last_name, sizeof c.last_name) < sizeof c.last_name &&
           text_length(c.pin_number, sizeof c.pin_number) < sizeof c.pin_number &&
           text_length(c.checking_balance, sizeof c.checking_balance) < sizeof c.checking_balance &&
           text_length(c.savings_balance, sizeof c.savings_balance) < sizeof c.savings_balance;
}

bool same(const ATM_CUSTOMER& a, const ATM_CUSTOMER& b) { return memcmp(&a, &b, sizeof a) == 0; }

// Entry i as the library now holds it, read through a query.
ATM_CUSTOMER read_entry(size_t i) {
    ATM_CUSTOMER c;
    memset(&c, 0, sizeof c);
    memcpy(c.pin_number, initial[i].pin_number, sizeof c.pin_number);
    ATM(ATM_QUERY, &c);
    return c;
}

// Reads the whole table, checks what never changes, and returns it.
void read_table(ATM_CUSTOMER (&table)[entries]) {
    for (size_t i = 0; i < entries; ++i) {
        table[i] = read_entry(i);
        const ATM_CUSTOMER& c = table[i];
        if (memcmp(c.first_name, initial[i].first_name, sizeof c.first_name) != 0 ||
            memcmp(c.last_name, initial[i].last_name, sizeof c.last_name) != 0 ||
            memcmp(c.pin_number, initial[i].pin_number, sizeof c.pin_number) != 0)
            breach("a name or a PIN changed", i);
        if (!fields_hold_text(c)) breach("a field holds no NUL within its width", i);
    }
}

ATM_CUSTOMER caller_record(const uint8_t* step) {
    ATM_CUSTOMER c;
    memcpy(&c, step + 1, sizeof c);
    unsigned source = (step[0] >> 3) & 3u;
    if (source == 0) return c;
    size_t entry = source == 3 ? (step[0] >> 5) & 1u : source - 1;
    const uint8_t* pin = initial[entry].pin_number;
    size_t n = text_length(pin, sizeof c.pin_number);
    memcpy(c.pin_number, pin, source == 3 ? n : n + 1);
    if (source == 3 && c.pin_number[n] == 0) c.pin_number[n] = '7';  // never the NUL itself
    return c;
}

// One call, and the model's account of what it must have done.
void check_step(const uint8_t* step, ATM_CUSTOMER (&model)[entries]) {
    uint32_t action = actions[step[0] & 7u];
    ATM_CUSTOMER caller = caller_record(step);
    const ATM_CUSTOMER before = caller;
    ATM(action, &caller);

    ATM_CUSTOMER expected = before;
    if (action == ATM_QUERY || action == ATM_UPDATE) {
        for (size_t i = 0; i < entries; ++i) {
            if (!pin_matches(before, model[i])) continue;
            if (action == ATM_UPDATE) {
                bool fits = text_length(before.checking_balance, 9) < 9 &&
                            text_length(before.savings_balance, 9) < 9;
                if (!fits) break;  // refused: nothing changes anywhere
                store_text(model[i].checking_balance, before.checking_balance, 9);
                store_text(model[i].savings_balance, before.savings_balance, 9);
            }
            expected = model[i];
        }
    }
    if (!same(caller, expected)) {
        if (same(expected, before)) breach("a call that must change nothing changed the caller's record", 0);
        breach("the caller's record is not the stored entry", 0);
    }
    ATM_CUSTOMER table[entries];
    read_table(table);
    for (size_t i = 0; i < entries; ++i)
        if (!same(table[i], model[i])) breach("the table differs from the model", i);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!enter_private_shm()) abort();
    for (size_t i = 0; i < entries; ++i) initial[i] = terv_test::initial_customer(static_cast<int>(i));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The model starts from the table as earlier inputs left it.
    ATM_CUSTOMER model[entries];
    read_table(model);
    for (size_t at = 0; at + step_size <= size; at += step_size) check_step(data + at, model);
    return 0;
}
