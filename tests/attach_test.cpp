// The attach machine of the core (src/core/attach.cpp) on the fake platform:
// a refusal and its retry, the fill by the first process and the join by
// the next, the judgement of a held table, owner ids, the reset after fork
// and the close at unload. Each case runs in a process of its own (the
// attachment is the process's), forked from the test.
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "../src/core/atomics.h"
#include "../src/core/attach.h"
#include "TERV.h"
#include "support/fake_platform.h"
#include "support/records.h"

using namespace terv_fake;
using namespace terv_test;

namespace {

constexpr uint64_t retry_ns = 100000000u;  // the core's retry period after a refusal

// Runs body in a child process; its failures make the child exit 1.
void in_child(const std::function<void()>& body) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Whether a query for Oms Tulve's PIN is answered (the process is attached).
bool answered() {
    ATM_CUSTOMER c = query("29058");
    return text(c.last_name, sizeof c.last_name) == "Tulve";
}

class Attach : public ::testing::Test {
protected:
    void SetUp() override {
        reset_fake_object();
        now_ns = 1000 * retry_ns;
    }
};

TEST_F(Attach, FirstProcessFillsAndTheNextJoins) {
    in_child([] {
        EXPECT_TRUE(answered());
        EXPECT_TRUE(answered());
        FakeObject& o = fake_object();
        EXPECT_EQ(o.holds, 1) << "attached once, on the first call";
        EXPECT_EQ(o.last_claimed, 1u);
        EXPECT_EQ(o.table.header.next_owner, 2u);
        // A child of an attached process holds nothing of its parent's: it
        // attaches anew, joins the table and takes an owner id of its own.
        in_child([] {
            EXPECT_TRUE(answered());
            EXPECT_EQ(fake_object().holds, 2);
            EXPECT_EQ(fake_object().let_goes, 1) << "the parent's attachment let go";
            EXPECT_EQ(fake_object().last_claimed, 2u);
        });
    });
    // A process started later joins what the first left (no fill).
    FakeObject& o = fake_object();
    o.table.entries[0].repairs = 5;  // a mark that a fill would clear
    in_child([] {
        EXPECT_TRUE(answered());
        EXPECT_EQ(fake_object().table.entries[0].repairs, 5u);
        EXPECT_EQ(fake_object().last_claimed, 3u);
    });
    EXPECT_TRUE(warnings.empty());
}

// Whether an update of Oms Tulve's balances is stored.
bool stored() {
    ATM_CUSTOMER c;
    memset(&c, 0, sizeof c);
    memcpy(c.pin_number, "29058", 6);
    memcpy(c.checking_balance, "1", 2);
    memcpy(c.savings_balance, "2", 2);
    ATM(ATM_UPDATE, &c);
    return c.first_name[0] != 0;
}

// A thread asks for its number once, at its first update; a fork child's
// thread, whose number is another than its parent thread's, asks again.
TEST_F(Attach, AForkChildsThreadAsksForItsNumberAgain) {
    in_child([] {
        const int before = thread_number_asks;
        EXPECT_TRUE(stored());
        EXPECT_TRUE(stored());
        EXPECT_EQ(thread_number_asks, before + 1);
        in_child([before] {
            EXPECT_TRUE(stored());
            EXPECT_EQ(thread_number_asks, before + 2) << "the child's thread kept its parent's tag";
        });
    });
}

TEST_F(Attach, RefusalIsWarnedOnceAndRetriedAfterItsPeriod) {
    in_child([] {
        FakeObject& o = fake_object();
        (void)snprintf(o.refusal, sizeof o.refusal, "fake-object belongs to uid 1001; not used");
        EXPECT_FALSE(answered());
        EXPECT_EQ(o.holds, 1);
        EXPECT_EQ(o.patient_holds, 1) << "the first try waits for a process setting it up";
        EXPECT_EQ(o.last_wait_ns, 1000000000u) << "a second, in nanoseconds";
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0], "fake-object belongs to uid 1001; not used");
        // Within the retry period every call returns at once.
        now_ns += retry_ns - 1;
        EXPECT_FALSE(answered());
        EXPECT_EQ(o.holds, 1);
        // Then one retry, which does not wait; refused again, not warned again.
        now_ns += 1;
        EXPECT_FALSE(answered());
        EXPECT_EQ(o.holds, 2);
        EXPECT_EQ(o.patient_holds, 1);
        EXPECT_EQ(o.last_wait_ns, 0u);
        EXPECT_EQ(warnings.size(), 1u);
        // Once the object can be had, the next retry attaches.
        o.refusal[0] = 0;
        EXPECT_FALSE(answered()) << "still within the period of the last refusal";
        now_ns += retry_ns;
        EXPECT_TRUE(answered());
        EXPECT_EQ(o.holds, 3);
    });
}

// A held table that disagrees with itself is refused with the judgement's
// text, and the hold let go.
struct DamageCase {
    const char* name;
    std::function<void(FakeObject&)> damage;
    const char* reason;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class HeldTable : public ::testing::TestWithParam<DamageCase> {
protected:
    void SetUp() override {
        reset_fake_object();
        terv::table_fill(&fake_object().table);
        fake_object().held_by_others = true;
    }
};

TEST_P(HeldTable, IsJudgedBeforeItIsJoined) {
    in_child([] {
        GetParam().damage(fake_object());
        EXPECT_FALSE(answered());
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0], std::string("fake-object ") + GetParam().reason + "; not used");
        EXPECT_EQ(fake_object().claims, 0);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Attach, HeldTable,
    ::testing::Values(
        DamageCase{"short", [](FakeObject& o) { o.size = 64; }, "is not a table of this version"},
        DamageCase{"magic", [](FakeObject& o) { o.table.header.magic = 0; }, "holds no valid table"},
        DamageCase{"owner_counter",
                   [](FakeObject& o) { o.table.header.next_owner = 0; }, "has no owner id left"},
        DamageCase{"pin_mask", [](FakeObject& o) { o.table.entries[1].pin_mask = 0; },
                   "holds an entry whose PIN or PIN mask is not what it was filled with"}),
    [](const ::testing::TestParamInfo<DamageCase>& param) { return std::string(param.param.name); });

TEST_F(Attach, OwnerIdsHeldByOthersAreSkipped) {
    in_child([] {
        FakeObject& o = fake_object();
        o.claimed_by_others[0] = 1;
        o.claimed_by_others[1] = 2;
        EXPECT_TRUE(answered());
        EXPECT_EQ(o.last_claimed, 3u);
        EXPECT_EQ(o.claims, 3);
    });
}

TEST_F(Attach, NoOwnerIdLeftIsARefusalThatLetsGo) {
    in_child([] {
        FakeObject& o = fake_object();
        terv::table_fill(&o.table);
        o.held_by_others = true;
        o.table.header.next_owner = terv::max_owner_id;  // the last id
        o.claimed_by_others[0] = terv::max_owner_id;
        EXPECT_FALSE(answered());
        EXPECT_EQ(o.let_goes, 1);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0], "no owner id left in the table");
    });
}

TEST_F(Attach, UnloadLetsGoAndLaterCallsDoNothing) {
    in_child([] {
        EXPECT_TRUE(answered());
        terv::attach_unload_hook();
        EXPECT_EQ(fake_object().let_goes, 1);
        EXPECT_FALSE(answered());
        EXPECT_EQ(fake_object().holds, 1);
    });
    // At exit the table is left to the system: nothing is let go.
    reset_fake_object();
    in_child([] {
        EXPECT_TRUE(answered());
        terv::attach_exit_hook();
        terv::attach_unload_hook();
        EXPECT_EQ(fake_object().let_goes, 0);
        EXPECT_FALSE(answered());
    });
}

// On a 32-bit x86 build without SSE the path of the table's 64-bit words is
// chosen by the processor at the first call of a process, not at load: x87
// until then, SSE2 after it where the processor has SSE2 (asked here apart
// from the library, through the compiler's own CPU check).
TEST_F(Attach, WideWordsPathIsChosenAtTheFirstCall) {
#if TERV_WIDE_CHOICE && TERV_WIDE_ACCESS == 0
    in_child([] {
        EXPECT_FALSE(terv::sse2_chosen()) << "chosen before the first call";
        EXPECT_TRUE(answered());
        __builtin_cpu_init();
        EXPECT_EQ(terv::sse2_chosen(), __builtin_cpu_supports("sse2") != 0);
        EXPECT_TRUE(answered()) << "queries answered on the path chosen";
    });
#else
    GTEST_SKIP() << "no choice to make on this build";
#endif
}

}  // namespace
