// Amounts and balances as exact cents, read and written by hand.
#include <gtest/gtest.h>

#include "money.h"

using teller::Cents;

namespace {

// One text with the expected verdict; cents is compared only where ok is true.
struct AmountCase {
    const char* text;
    bool ok;
    Cents cents;
};

TEST(Money, AmountsAreDigitsWithAtMostTwoDecimals) {
    // Leading zeros are harmless ("007" is 700 cents), while zero itself, signs, blanks and a full
    // stop without digits on both sides are refused. "99999.99" is the largest amount taken, and
    // the 23-digit number would overflow a 64-bit integer.
    const AmountCase cases[] = {
        {"5", true, 500},          {"0.01", true, 1},       {"12.5", true, 1250},
        {"12.50", true, 1250},     {"007", true, 700},      {"99999.99", true, 9999999},
        {"1.234", false, 0},       {"-5", false, 0},        {"1e3", false, 0},
        {"abc", false, 0},         {"0", false, 0},         {"0.00", false, 0},
        {"", false, 0},            {" 5", false, 0},        {"5 ", false, 0},
        {"+5", false, 0},          {"5.", false, 0},        {".5", false, 0},
        {"1.2.3", false, 0},       {"1,50", false, 0},      {"100000", false, 0},
        {"99999.991", false, 0},   {"99999999999999999999999", false, 0},
    };
    for (const AmountCase& c : cases) {
        // Starts at a value no case expects, so a parser that reports success without storing a
        // result fails the comparison.
        Cents cents = -1;
        std::string why;
        EXPECT_EQ(teller::parse_amount(c.text, &cents, &why), c.ok) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(cents, c.cents) << c.text;
        } else {
            EXPECT_FALSE(why.empty()) << c.text;
        }
    }
}

// Unlike an amount to move, a balance may be zero; "5" and "1.5" also show that fewer than two
// decimals are accepted.
TEST(Money, StoredBalancesAllowZeroButNothingElse) {
    const AmountCase cases[] = {
        {"0.00", true, 0},   {"7890.03", true, 789003}, {"15384.42", true, 1538442},
        {"5", true, 500},    {"1.5", true, 150},        {"abc", false, 0},
        {"-1.00", false, 0}, {"", false, 0},            {"1.234", false, 0},
    };
    for (const AmountCase& c : cases) {
        Cents cents = -1;
        EXPECT_EQ(teller::parse_balance(c.text, &cents), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(cents, c.cents) << c.text;
        }
    }
}

TEST(Money, FormatsTwoFractionDigits) {
    EXPECT_EQ(teller::format_cents(0), "0.00");
    // Cents below ten need a padding zero: 5 is "0.05", not "0.5".
    EXPECT_EQ(teller::format_cents(5), "0.05");
    EXPECT_EQ(teller::format_cents(150), "1.50");
    EXPECT_EQ(teller::format_cents(3423), "34.23");
    EXPECT_EQ(teller::format_cents(teller::max_balance), "99999.99");
}

}  // namespace
