// ATM's behaviour on the table, byte for byte.
#include <string.h>

#include <gtest/gtest.h>

#include "support/guard_page.h"
#include "support/records.h"

using namespace terv_test;

namespace {

TEST(Query, FreshTableReturnsEachEntryExactly) {
    for (int i = 0; i < 2; ++i) {
        ATM_CUSTOMER expected = initial_customer(i);
        // Every byte of the caller's record is overwritten, zero bytes behind texts included.
        ATM_CUSTOMER c = filled_with_pin(0xA5, std::string(reinterpret_cast<char*>(expected.pin_number), 6));
        ATM(ATM_QUERY, &c);
        EXPECT_EQ(bytes_of(c), bytes_of(expected)) << "entry " << i;
    }
}

TEST(Query, EightCharacterBalanceFillsItsField) {
    // Eight characters and the NUL make nine bytes, so the comparison also catches a missing
    // terminator.
    ATM_CUSTOMER c = query("80617");
    EXPECT_EQ(memcmp(c.savings_balance, "15384.42", 9), 0);  // NUL is the record's last byte
}

struct NoMatchCase {
    const char* name;
    std::string pin;  // written over pin_number as is; the rest of the record is 0x5A
};

// googletest finds this by argument-dependent lookup; without it a failing case would be described
// by its raw bytes.
void PrintTo(const NoMatchCase& c, std::ostream* os) { *os << c.name; }

class QueryNoMatch : public ::testing::TestWithParam<NoMatchCase> {};

// The cases vary where the NUL falls. "prefix" stops after four digits of the valid 80617, and
// "sixth_digit_instead_of_nul" has a digit where the NUL belongs. A lookup comparing only the
// digits given, or only the first five, would match one of them and overwrite the record.
TEST_P(QueryNoMatch, LeavesRecordUntouched) {
    ATM_CUSTOMER c = filled_with_pin(0x5A, GetParam().pin);
    Bytes before = bytes_of(c);
    ATM(ATM_QUERY, &c);
    EXPECT_EQ(bytes_of(c), before);
}

// The explicit lengths keep the NUL bytes, which a std::string built from a plain literal would
// lose.
INSTANTIATE_TEST_SUITE_P(
    Pins, QueryNoMatch,
    ::testing::Values(NoMatchCase{"unknown", std::string("12345\0", 6)},
                      NoMatchCase{"empty", std::string("\0", 1)},
                      NoMatchCase{"prefix", std::string("8061\0", 5)},
                      NoMatchCase{"sixth_digit_instead_of_nul", "806171"},
                      NoMatchCase{"no_nul_in_field", "29058Z"},
                      NoMatchCase{"leading_space", std::string(" 8061\0", 6)},
                      NoMatchCase{"other_pins_digits", std::string("29059\0", 6)}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(Update, ShorterBalanceKeepsBytesBehindItsNul) {
    ATM_CUSTOMER c = query("29058");
    set_text(c.checking_balance, "");  // clear, then write "1.5" with garbage behind the NUL
    // The literal supplies exactly nine bytes: three characters, a NUL and five X, so garbage
    // fills the field to its end.
    memcpy(c.checking_balance, "1.5\0XXXXX", 9);
    ATM(ATM_UPDATE, &c);

    // The copy ends with the NUL at index 3. Index 4 keeps the '3' of the balance stored before,
    // and none of the X bytes arrive.
    const uint8_t expected_field[9] = {'1', '.', '5', 0, '3', 0, 0, 0, 0};
    EXPECT_EQ(memcmp(c.checking_balance, expected_field, 9), 0);
    ATM_CUSTOMER stored = query("29058");
    EXPECT_EQ(memcmp(stored.checking_balance, expected_field, 9), 0);
    // The update also hands the stored record back, so the caller's copy and a fresh query must
    // agree in every byte.
    EXPECT_EQ(bytes_of(stored), bytes_of(c));
    EXPECT_EQ(text(stored.savings_balance, 9), "196.44");
}

// The PIN alone selects the entry. The names passed in differ from the stored ones, which must
// survive in the table and replace the caller's on return.
TEST(Update, StoresOnlyBalancesAndReturnsStoredNames) {
    ATM_CUSTOMER c = make_customer("Mallory", "Intruder", "80617", "1.00", "2.00");
    ATM(ATM_UPDATE, &c);
    ATM_CUSTOMER expected = initial_customer(0);
    set_text(expected.checking_balance, "1.00");
    // "1.00" and its NUL cover indexes 0 to 4, so indexes 5 and 6 of the old text remain.
    memcpy(expected.checking_balance + 5, "03", 2);  // left over from "7890.03"
    set_text(expected.savings_balance, "2.00");
    // Here too indexes 0 to 4 are overwritten, which leaves the three characters from index 5 on.
    memcpy(expected.savings_balance + 5, ".42", 3);  // left over from "15384.42"
    EXPECT_EQ(bytes_of(c), bytes_of(expected));
    EXPECT_EQ(bytes_of(query("80617")), bytes_of(expected));
    EXPECT_EQ(bytes_of(query("29058")), bytes_of(initial_customer(1)));  // other entry untouched
}

TEST(Update, EightCharacterBalancesAreStored) {
    ATM_CUSTOMER c = query("29058");
    // Nine bytes take the literal's NUL along; these are the longest texts the field can hold with
    // a terminator.
    memcpy(c.checking_balance, "12345.67", 9);
    memcpy(c.savings_balance, "99999.99", 9);
    ATM(ATM_UPDATE, &c);
    ATM_CUSTOMER stored = query("29058");
    EXPECT_EQ(text(stored.checking_balance, 9), "12345.67");
    EXPECT_EQ(text(stored.savings_balance, 9), "99999.99");
}

struct RefusedUpdate {
    const char* name;
    std::string pin;
    // Nine characters leave no room for a NUL, which is what makes such a balance unacceptable.
    std::string checking;  // 9 bytes written as is
    std::string savings;
};

void PrintTo(const RefusedUpdate& c, std::ostream* os) { *os << c.name; }

class UpdateRefused : public ::testing::TestWithParam<RefusedUpdate> {};

// Both table entries are compared as well as the caller's record, so a partial store shows up. In
// "savings_nine_characters" the checking text is valid, and an update that stored it before
// examining savings would fail here.
TEST_P(UpdateRefused, ChangesNothingAnywhere) {
    const RefusedUpdate& p = GetParam();
    ATM_CUSTOMER c = filled_with_pin(0x5A, p.pin);
    memcpy(c.checking_balance, p.checking.data(), 9);
    memcpy(c.savings_balance, p.savings.data(), 9);
    Bytes before = bytes_of(c);
    ATM(ATM_UPDATE, &c);
    EXPECT_EQ(bytes_of(c), before);
    // These comparisons rely on the table holding its initial contents when the test starts.
    EXPECT_EQ(bytes_of(query("80617")), bytes_of(initial_customer(0)));
    EXPECT_EQ(bytes_of(query("29058")), bytes_of(initial_customer(1)));
}

INSTANTIATE_TEST_SUITE_P(
    Records, UpdateRefused,
    ::testing::Values(
        RefusedUpdate{"unknown_pin", std::string("11111\0", 6), std::string("1.00\0\0\0\0\0", 9),
                      std::string("2.00\0\0\0\0\0", 9)},
        RefusedUpdate{"pin_without_nul", "806170", std::string("1.00\0\0\0\0\0", 9),
                      std::string("2.00\0\0\0\0\0", 9)},
        RefusedUpdate{"checking_nine_characters", std::string("80617\0", 6), "123456.78",
                      std::string("2.00\0\0\0\0\0", 9)},
        RefusedUpdate{"savings_nine_characters", std::string("29058\0", 6),
                      std::string("1.00\0\0\0\0\0", 9), "123456.78"},
        RefusedUpdate{"both_nine_characters", std::string("29058\0", 6), "111111.11",
                      "222222.22"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// Any other action code must not touch the record at all: it gets an address
// whose every access faults.
TEST(OtherActions, NeverTouchTheRecord) {
    GuardPage page;
    void* guard = page.get();
    ASSERT_NE(guard, nullptr);
    // The values include zero and both ends of the upper half of the range; 0xFFFFFFFF would be -1
    // if the code were taken as signed.
    for (uint32_t action : {0u, 3u, 4u, 0x80000000u, 0xFFFFFFFFu}) {
        ATM(action, static_cast<P_ATM_CUSTOMER>(guard));
        ATM(action, nullptr);
        // Address 1 is not null, so a null test alone would not keep the call from faulting. A
        // touched record ends the process instead of failing an expectation.
        ATM(action, reinterpret_cast<P_ATM_CUSTOMER>(uintptr_t{1}));
    }
    EXPECT_EQ(bytes_of(query("80617")), bytes_of(initial_customer(0)));
}

// Getting past both calls without a fault is half of the test; the query then shows that the entry
// is unchanged and the table still answers.
TEST(NullRecord, QueryAndUpdateDoNothing) {
    ATM(ATM_QUERY, nullptr);
    ATM(ATM_UPDATE, nullptr);
    EXPECT_EQ(bytes_of(query("29058")), bytes_of(initial_customer(1)));
}

}  // namespace
