// How an entry is repaired when its writer died at each point of an update.
// The entry protocol runs here on a table in this process, with a platform
// that declares one owner dead.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "../src/core/platform.h"
#include "../src/core/shared_table.h"
#include "support/records.h"

using namespace terv_test;

namespace terv {

namespace {
SharedTable table;
constexpr uint32_t dead_owner = 7;
constexpr uint32_t live_self = 1;
}  // namespace

bool platform_attach(Attachment* out) {
    out->table = &table;
    out->self = live_self;
    return true;
}
void platform_wait(uint32_t*, uint32_t) {}
void platform_wake_all(uint32_t*) {}
bool platform_owner_alive(uint32_t owner) { return owner != dead_owner; }

}  // namespace terv

namespace {

using terv::SharedEntry;

// Where the writer died, in the order of an update's steps.
enum class Died {
    writing_journal,       // journal half written, not yet pending
    journal_pending,       // before the record was touched
    record_half_written,   // seq odd, some words of the record new
    record_written,        // seq even again, journal still pending
    after_journal_cleared  // all done but the lock release
};

struct CrashCase {
    const char* name;
    Died died;
    bool reader_sees_new;  // a reader takes the entry as it stands unless seq is odd
    bool update_survives;  // what the next writer builds on
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class Recovery : public ::testing::TestWithParam<CrashCase> {
protected:
    void SetUp() override { terv::table_fill(&terv::table); }
};

ATM_CUSTOMER read_entry(SharedEntry* e) {
    ATM_CUSTOMER out;
    terv::entry_read(e, terv::live_self, &out);
    return out;
}

// Leaves entry 1 as a writer storing new_image would have left it at `died`.
void crash_writer(SharedEntry* e, const ATM_CUSTOMER& new_image, Died died) {
    e->lock = terv::dead_owner;
    if (died == Died::writing_journal) {
        memcpy(e->journal, &new_image, 24);
        return;
    }
    memcpy(e->journal, &new_image, sizeof new_image);
    e->journal_state = terv::journal_pending;
    if (died == Died::journal_pending) return;
    e->seq += 1;
    memcpy(e->record, &new_image, 48);  // up to the middle of checking_balance
    if (died == Died::record_half_written) return;
    memcpy(e->record, &new_image, sizeof new_image);
    e->seq += 1;
    if (died == Died::record_written) return;
    e->journal_state = terv::journal_idle;
}

ATM_CUSTOMER with_balances(ATM_CUSTOMER c, const char* checking, const char* savings) {
    memcpy(c.checking_balance, checking, strlen(checking) + 1);
    memcpy(c.savings_balance, savings, strlen(savings) + 1);
    return c;
}

TEST_P(Recovery, EntriesStayWholeAndTheNextWriterBuildsOnOldOrNew) {
    const CrashCase& p = GetParam();
    SharedEntry* e = &terv::table.entries[1];
    ATM_CUSTOMER old_image = initial_customer(1);
    ATM_CUSTOMER new_image = with_balances(old_image, "1.5", "9");
    crash_writer(e, new_image, p.died);

    EXPECT_EQ(bytes_of(read_entry(e)), bytes_of(p.reader_sees_new ? new_image : old_image));

    // Shorter texts than both, so that the bytes behind their NULs tell
    // which image the update was built on.
    ATM_CUSTOMER stored;
    terv::entry_update(e, terv::live_self, reinterpret_cast<const uint8_t*>("2"),
                       reinterpret_cast<const uint8_t*>("3"), &stored);
    ATM_CUSTOMER expected = with_balances(p.update_survives ? new_image : old_image, "2", "3");
    EXPECT_EQ(bytes_of(stored), bytes_of(expected));
    EXPECT_EQ(bytes_of(read_entry(e)), bytes_of(expected));
    EXPECT_EQ(e->seq % 2, 0u);
    EXPECT_EQ(e->journal_state, terv::journal_idle);
    EXPECT_EQ(e->lock, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    WriterDied, Recovery,
    ::testing::Values(
        CrashCase{"while_writing_journal", Died::writing_journal, false, false},
        CrashCase{"with_journal_pending", Died::journal_pending, false, true},
        CrashCase{"with_record_half_written", Died::record_half_written, true, true},
        CrashCase{"before_clearing_journal", Died::record_written, true, true},
        CrashCase{"before_releasing_lock", Died::after_journal_cleared, true, true}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(Recovery, WriterTakesOverADeadOwnersLockAndFinishesItsUpdateFirst) {
    terv::table_fill(&terv::table);
    SharedEntry* e = &terv::table.entries[0];
    ATM_CUSTOMER interrupted = initial_customer(0);
    memcpy(interrupted.checking_balance, "5", 2);
    crash_writer(e, interrupted, Died::record_half_written);

    ATM_CUSTOMER stored;
    terv::entry_update(e, terv::live_self, reinterpret_cast<const uint8_t*>("5"),
                       reinterpret_cast<const uint8_t*>("6"), &stored);
    // The dead writer's checking balance reached the record before this
    // update's savings balance; the bytes behind the NULs are the old ones.
    ATM_CUSTOMER expected = initial_customer(0);
    memcpy(expected.checking_balance, "5", 2);
    memcpy(expected.savings_balance, "6", 2);
    EXPECT_EQ(bytes_of(stored), bytes_of(expected));
    EXPECT_EQ(bytes_of(read_entry(e)), bytes_of(expected));
}

}  // namespace

namespace {

// The PIN match, word at a time, against the plain rule: equal bytes up to
// and including the NUL, within the 6-byte field. Bytes are drawn from the
// stored PINs' digits and from values that trip up zero-byte tricks.
bool matches_by_rule(const uint8_t* stored, const uint8_t* pin) {
    for (size_t i = 0; i < 6; ++i) {
        if (stored[i] != pin[i]) return false;
        if (pin[i] == 0) return true;
    }
    return false;
}

TEST(PinMatch, AgreesWithByteByByteComparison) {
    terv::table_fill(&terv::table);
    const uint8_t alphabet[] = {0, '8', '0', '6', '1', '7', '2', '9', '5', 0x01, 0x80, 0xFF, 0x7F};
    uint32_t state = 12345;
    auto next = [&] { return state = state * 1103515245u + 12345u; };
    for (int n = 0; n < 200000; ++n) {
        ATM_CUSTOMER c = n % 2 ? initial_customer(0) : initial_customer(1);
        // Mostly small changes to a real PIN, sometimes anything at all;
        // the two bytes behind the field vary too.
        int changes = next() % 4;
        for (int k = 0; k < changes; ++k)
            c.pin_number[(next() >> 8) % 6] = alphabet[(next() >> 8) % sizeof alphabet];
        c.checking_balance[0] = alphabet[(next() >> 8) % sizeof alphabet];
        c.checking_balance[1] = alphabet[(next() >> 8) % sizeof alphabet];

        int expected = -1;
        for (int i = 0; i < 2; ++i) {
            ATM_CUSTOMER stored = initial_customer(i);
            if (matches_by_rule(stored.pin_number, c.pin_number)) expected = i;
        }
        terv::PinKey key;
        int found = terv::pin_key(&c, &key) ? terv::table_find(&terv::table, key) : -1;
        ASSERT_EQ(found, expected) << "PIN bytes " << testing::PrintToString(
                                          std::vector<int>(c.pin_number, c.pin_number + 6));
    }
}

}  // namespace
