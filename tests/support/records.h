// Building and comparing customer records byte for byte in tests.
#pragma once

#include <string.h>

#include <array>
#include <string>

#include "TERV.h"

namespace terv_test {

using Bytes = std::array<uint8_t, sizeof(ATM_CUSTOMER)>;

inline Bytes bytes_of(const ATM_CUSTOMER& c) {
    Bytes b;
    memcpy(b.data(), &c, sizeof c);
    return b;
}

// A field filled with `text` and zero bytes behind it.
template <size_t N>
void set_text(uint8_t (&field)[N], const std::string& text) {
    memset(field, 0, N);
    memcpy(field, text.data(), text.size() < N ? text.size() : N);
}

inline ATM_CUSTOMER make_customer(const std::string& first, const std::string& last,
                                  const std::string& pin, const std::string& checking,
                                  const std::string& savings) {
    ATM_CUSTOMER c;
    set_text(c.first_name, first);
    set_text(c.last_name, last);
    set_text(c.pin_number, pin);
    set_text(c.checking_balance, checking);
    set_text(c.savings_balance, savings);
    return c;
}

// The two customers of a fresh table, written out independently of the library.
inline ATM_CUSTOMER initial_customer(int index) {
    return index == 0 ? make_customer("Ilva", "Perek", "80617", "7890.03", "15384.42")
                      : make_customer("Oms", "Tulve", "29058", "34.23", "196.44");
}

// A record whose every byte is `fill`, with a PIN of at most 6 bytes written
// over the front of pin_number (no NUL added).
inline ATM_CUSTOMER filled_with_pin(uint8_t fill, const std::string& pin) {
    ATM_CUSTOMER c;
    memset(&c, fill, sizeof c);
    memcpy(c.pin_number, pin.data(), pin.size());
    return c;
}

inline std::string text(const uint8_t* field, size_t width) {
    size_t n = 0;
    while (n < width && field[n]) ++n;
    return std::string(reinterpret_cast<const char*>(field), n);
}

inline ATM_CUSTOMER query(const std::string& pin, void (*atm)(uint32_t, P_ATM_CUSTOMER) = ATM) {
    ATM_CUSTOMER c;
    memset(&c, 0, sizeof c);
    set_text(c.pin_number, pin);
    atm(ATM_QUERY, &c);
    return c;
}

}  // namespace terv_test
