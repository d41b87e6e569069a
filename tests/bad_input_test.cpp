// Records a caller should never pass: in read-only memory, or running into
// an unmapped page. The caller's process may fault (it broke the contract),
// but the table must stay whole and free for every other process. Each bad
// call is made in a forked child; this process and a separate client then
// look at the table.
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/records.h"

using namespace terv_test;

namespace {

const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// Runs ATM(action, at) in a child whose fault ends it by the signal itself,
// not by a sanitizer's report. Returns its exit code or 128 + signal.
int call_in_child(uint32_t action, P_ATM_CUSTOMER at) {
    Child child(std::function<int()>([&] {
        signal(SIGSEGV, SIG_DFL);
        signal(SIGBUS, SIG_DFL);
        ATM(action, at);
        return 0;
    }));
    return child.wait();
}

// Another process updates and queries: nothing was left locked.
void table_takes_updates() {
    int code;
    std::string out = run_to_end({ATM_TOOL_PATH, "update", "80617", "5.00", "6.00"}, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "Ilva|Perek|80617|5.00|6.00\n");
}

ATM_CUSTOMER update_record(const char* pin, const char* checking, const char* savings) {
    ATM_CUSTOMER c = query(pin);
    set_text(c.checking_balance, checking);
    set_text(c.savings_balance, savings);
    return c;
}

TEST(ReadOnlyRecord, QueryFaultsInTheCallerAndLeavesTheTableAlone) {
    query("80617");  // this process holds the table throughout
    void* p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    ATM_CUSTOMER c = query("29058");
    memcpy(p, &c, sizeof c);
    ASSERT_EQ(mprotect(p, page, PROT_READ), 0);
    EXPECT_EQ(call_in_child(ATM_QUERY, static_cast<P_ATM_CUSTOMER>(p)), 128 + SIGSEGV);
    EXPECT_EQ(bytes_of(query("29058")), bytes_of(initial_customer(1)));
    EXPECT_EQ(bytes_of(query("80617")), bytes_of(initial_customer(0)));
    table_takes_updates();
    munmap(p, page);
}

// The update is stored whole before the copy back faults.
TEST(ReadOnlyRecord, UpdateIsStoredWholeThenFaultsInTheCaller) {
    query("80617");
    void* p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    ATM_CUSTOMER c = update_record("29058", "1.11", "2.22");
    memcpy(p, &c, sizeof c);
    ASSERT_EQ(mprotect(p, page, PROT_READ), 0);
    EXPECT_EQ(call_in_child(ATM_UPDATE, static_cast<P_ATM_CUSTOMER>(p)), 128 + SIGSEGV);
    ATM_CUSTOMER stored = query("29058");
    EXPECT_EQ(text(stored.checking_balance, 9), "1.11");
    EXPECT_EQ(text(stored.savings_balance, 9), "2.22");
    EXPECT_EQ(bytes_of(query("80617")), bytes_of(initial_customer(0)));
    table_takes_updates();
    munmap(p, page);
}

// A record whose first `mapped` bytes lie at the end of a page and whose
// rest lies in an unmapped one, for every split. A matching query must
// fault on the copy out; an update must fault on reading its balances
// (which end at the record's last byte) before the table is touched.
TEST(StraddlingRecord, FaultsInTheCallerForEverySplitAndLeavesTheTableAlone) {
    query("80617");
    char* area = static_cast<char*>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(munmap(area + page, page), 0);
    const struct {
        uint32_t action;
        ATM_CUSTOMER record;
    } calls[] = {{ATM_QUERY, query("29058")},
                 {ATM_UPDATE, update_record("29058", "9.99", "8.88")},
                 {ATM_UPDATE, update_record("80617", "7.77", "6.66")}};
    for (const auto& call : calls) {
        for (size_t mapped = 1; mapped < sizeof(ATM_CUSTOMER); ++mapped) {
            char* at = area + page - mapped;
            memcpy(at, &call.record, mapped);
            EXPECT_EQ(call_in_child(call.action, reinterpret_cast<P_ATM_CUSTOMER>(at)),
                      128 + SIGSEGV)
                << "action " << call.action << ", " << mapped << " bytes mapped";
            ASSERT_EQ(bytes_of(query("29058")), bytes_of(initial_customer(1)))
                << "action " << call.action << ", " << mapped << " bytes mapped";
            ASSERT_EQ(bytes_of(query("80617")), bytes_of(initial_customer(0)))
                << "action " << call.action << ", " << mapped << " bytes mapped";
        }
    }
    table_takes_updates();
    munmap(area, page);
}

}  // namespace
