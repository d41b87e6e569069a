// Money as the teller handles it: whole cents in an integer, read from and
// written to decimal text by hand. No floating point and no locale is ever
// involved, so LC_NUMERIC changes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace teller {

using Cents = std::int64_t;

// The largest balance a record's 8-character field holds: "99999.99".
inline constexpr Cents max_balance = 9'999'999;

// An amount a customer asks for: digits, at most one full stop with one or
// two digits after it, greater than zero and at most max_balance (nothing
// larger could ever be paid in or out). Returns false with the reason, a
// short phrase, in *why.
bool parse_amount(std::string_view text, Cents* cents, std::string* why);

// A stored balance: the same form, zero allowed. Anything else (another
// front end may have stored any text) is not a balance the teller can use.
bool parse_balance(std::string_view text, Cents* cents);

// "1234.50": digits, a full stop and two fraction digits.
std::string format_cents(Cents cents);

}  // namespace teller
