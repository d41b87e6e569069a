/*
 * Converts between decimal text and whole cents with integer arithmetic. parse_amount and
 * parse_balance share parse_decimal, which checks the form and gives a value that is exact up to
 * max_balance, and max_balance + 1 for anything larger; each caller then applies its own limits.
 * format_cents goes the other way.
 */
#include "money.h"

namespace teller {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The common form of amounts and balances. Reads into *cents, saturating
// just above max_balance so that no text can overflow.
bool parse_decimal(std::string_view text, Cents* cents, std::string* why) {
    auto refuse = [why](const char* reason) {
        if (why != nullptr) *why = reason;
        return false;
    };
    if (text.empty()) return refuse("no amount given");
    Cents whole = 0;
    size_t i = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        whole = whole * 10 + (text[i] - '0');
        // Clamped after each digit, so the next step multiplies at most 10000000 by ten and Cents
        // cannot overflow however long the text is.
        if (whole > max_balance) whole = max_balance + 1;
    }
    if (i == 0) return refuse("an amount starts with a digit");
    Cents fraction = 0;
    if (i < text.size() && text[i] == '.') {
        size_t first = ++i;
        for (; i < text.size() && is_digit(text[i]); ++i) {
            if (i - first == 2) return refuse("an amount has at most two digits after the full stop");
            fraction = fraction * 10 + (text[i] - '0');
        }
        if (i == first) return refuse("a full stop must be followed by one or two digits");
        // A single digit means tenths: 12.5 gives fraction 5, then 50, and a total of 1250.
        if (i - first == 1) fraction *= 10;
    }
    if (i != text.size())
        return refuse("an amount is digits with at most one full stop and two decimals");
    Cents total = whole > max_balance ? max_balance + 1 : whole * 100 + fraction;
    *cents = total > max_balance ? max_balance + 1 : total;
    return true;
}

}  // namespace

// why must not be null here: the two range checks write to it without asking, unlike
// parse_decimal. *cents is set only on success.
bool parse_amount(std::string_view text, Cents* cents, std::string* why) {
    Cents value = 0;
    if (!parse_decimal(text, &value, why)) return false;
    if (value == 0) {
        *why = "the amount must be greater than zero";
        return false;
    }
    if (value > max_balance) {
        *why = "the amount is above 99999.99, more than an account can hold";
        return false;
    }
    *cents = value;
    return true;
}

bool parse_balance(std::string_view text, Cents* cents) {
    Cents value = 0;
    if (!parse_decimal(text, &value, nullptr) || value > max_balance) return false;
    *cents = value;
    return true;
}

std::string format_cents(Cents cents) {
    std::string digits;
    Cents rest = cents < 0 ? -cents : cents;
    // At least three rounds, so small values get their leading zeros: 5 grows from 5 to 05 to
    // 0.05.
    for (int place = 0; place < 3 || rest > 0; ++place) {
        if (place == 2) digits.insert(digits.begin(), '.');
        digits.insert(digits.begin(), static_cast<char>('0' + rest % 10));
        rest /= 10;
    }
    if (cents < 0) digits.insert(digits.begin(), '-');
    return digits;
}

}  // namespace teller
