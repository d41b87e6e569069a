// Fuzz target: the caller's PIN word and the table lookup (caller_pin,
// pin_text_mask, and fixed_find, the lookup of table_find) against the
// byte-by-byte rule, on PIN fields and neighbouring bytes of the fuzzer's
// choosing.
//
// Input: 8 bytes of the caller's record from the PIN on (the 6-byte PIN and
// the first two bytes of the checking balance behind it), then 8 such bytes
// for each stored entry. A stored PIN always ends within its field, so when
// the fuzzer gives one without a NUL its last byte is made the NUL.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "shared_table.h"

using namespace terv;

namespace {

constexpr size_t pin_offset = offsetof(ATM_CUSTOMER, pin_number);
constexpr size_t pin_width = sizeof(ATM_CUSTOMER::pin_number);
constexpr size_t span = 8;  // PIN field and the two bytes behind it

[[noreturn]] void breach(const char* what) {
    fprintf(stderr, "pin_key_fuzz: %s\n", what);
    abort();
}

size_t text_length(const uint8_t* field, size_t width) {
    size_t n = 0;
    while (n < width && field[n] != 0) ++n;
    return n;
}

// The rule itself: equal bytes up to and including the caller's NUL, which
// lies within the field.
bool matches(const uint8_t* caller, const uint8_t* stored) {
    size_t n = text_length(caller, pin_width);
    return n < pin_width && memcmp(caller, stored, n + 1) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < span * (1 + customer_count)) return 0;
    ATM_CUSTOMER caller;
    memset(&caller, 0xEE, sizeof caller);
    memcpy(reinterpret_cast<uint8_t*>(&caller) + pin_offset, data, span);

    FixedWords fixed[customer_count];
    memset(fixed, 0, sizeof fixed);
    uint8_t stored[customer_count][span];
    for (size_t i = 0; i < customer_count; ++i) {
        memcpy(stored[i], data + span * (1 + i), span);
        if (text_length(stored[i], pin_width) == pin_width) stored[i][pin_width - 1] = 0;
        // As table_fill keeps a stored PIN: its record word, and the mask of its text.
        FixedWords& e = fixed[i];
        memcpy(&e.pin, stored[i], sizeof e.pin);
        e.pin_mask = pin_text_mask(e.pin);
    }

    uint64_t pin = caller_pin(&caller);
    bool has_nul = text_length(caller.pin_number, pin_width) < pin_width;
    if ((pin_text_mask(pin) != 0) != has_nul) breach("the PIN mask disagrees about the NUL");
    for (size_t b = pin_width; b < sizeof pin; ++b)
        if (((pin >> (8 * b)) & 0xFF) != 0) breach("the PIN word holds bytes behind the field");

    int found = fixed_find(fixed, pin);
    bool any = false;
    for (size_t i = 0; i < customer_count; ++i) any = any || matches(caller.pin_number, stored[i]);
    if (found < 0 && any) breach("a matching entry was not found");
    if (found >= 0) {
        size_t index = static_cast<size_t>(found);
        if (index >= customer_count) breach("an entry outside the table was found");
        if (!matches(caller.pin_number, stored[index])) breach("an entry was found that does not match");
    }
    return 0;
}
