// The entry protocol on a table in this process, with a platform that
// declares some owners dead: what readers and the next writer find when a
// writer died or stopped at each point of an update or while queued.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "../src/core/entry_read.h"
#include "../src/core/platform.h"
#include "../src/core/shared_table.h"
#include "support/fake_platform.h"
#include "support/records.h"
#include "support/sanitizers.h"

using namespace terv_test;

namespace terv {

namespace {
SharedTable table;
constexpr uint64_t live_self = 1;
constexpr uint64_t dead_owner = 7;
constexpr uint64_t live_other = 8;  // alive, but never runs here: a stopped process
constexpr uint64_t unknown_owner = 9;  // the platform cannot tell whether it lives
using terv_fake::asked;           // owners the platform was asked about
using terv_fake::waits;           // (atomic: threads of one test call them too)
using terv_fake::wakes;
using terv_fake::wait_hook;       // runs in each wait: what others do meanwhile

// What the fake platform answers about owners here.
const bool answers_set = [] {
    terv_fake::owner_state = [](uint64_t owner) {
        if (owner == dead_owner) return OwnerState::dead;
        return owner == unknown_owner ? OwnerState::unknown : OwnerState::alive;
    };
    return true;
}();
}  // namespace

}  // namespace terv

namespace {

using terv::SharedEntry;

void fresh_table() {
    terv::table_fill(&terv::table);
    terv::table.header.next_owner = 10;  // ids 1-9 were handed out
    terv::asked.clear();
    terv::waits = 0;
    terv::wakes = 0;
    terv_fake::naps = 0;
    terv_fake::nap_hook = nullptr;
    terv_fake::naps_give_way = true;
}

ATM_CUSTOMER read_entry(const SharedEntry* e) {
    ATM_CUSTOMER out;
    terv::entry_read(e, &out);
    return out;
}

ATM_CUSTOMER with_balances(ATM_CUSTOMER c, const char* checking, const char* savings) {
    memcpy(c.checking_balance, checking, strlen(checking) + 1);
    memcpy(c.savings_balance, savings, strlen(savings) + 1);
    return c;
}

// An update of e as ATM makes it, from a caller's record whose balance
// fields hold these texts and junk behind their NULs.
ATM_CUSTOMER update_entry(SharedEntry* e, const char* checking, const char* savings) {
    ATM_CUSTOMER request;
    memset(&request, 0xEE, sizeof request);
    memcpy(request.checking_balance, checking, strlen(checking) + 1);
    memcpy(request.savings_balance, savings, strlen(savings) + 1);
    terv::BalanceWords balances;
    EXPECT_TRUE(terv::balance_words(&request, &balances));
    ATM_CUSTOMER stored;
    memset(&stored, 0, sizeof stored);  // stays so when the update does nothing
    terv::entry_update(&terv::table, e, terv::live_self, balances, &stored);
    return stored;
}

// Where a writer stopped, in the order of an update's steps and the lock's.
enum class Stop {
    asleep_waiting,      // waiting for the lock, asleep (sleeping is 1)
    hungry_waiting,      // waiting for the lock long, wanting the next turn
    holding_lock,        // took the lock, wrote nothing
    free_slot_half,      // some words of the next image in the free slot
    free_slot_written,   // the whole next image there, version not yet moved
    version_moved,       // the update took effect; the lock not yet released
};

struct StopCase {
    const char* name;
    Stop stop;
    bool update_took_effect;  // what readers see, and what the next writer builds on
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

// Leaves entry e as writer `who` storing new_image would have left it at `stop`.
void stop_writer(SharedEntry* e, uint64_t who, const ATM_CUSTOMER& new_image, Stop stop) {
    uint64_t image[terv::record_words];
    memcpy(image, &new_image, sizeof image);
    const uint64_t* changing = image + terv::first_changing_word;
    if (stop == Stop::asleep_waiting) {
        e->sleeping = 1;
        return;
    }
    if (stop == Stop::hungry_waiting) {
        e->hungry = 1;
        return;
    }
    e->owner = who;
    if (stop == Stop::holding_lock) return;
    uint64_t* free_slot = e->slots[(e->version + 1) & 1];
    free_slot[0] = changing[0];
    if (stop == Stop::free_slot_half) return;
    memcpy(free_slot, changing, sizeof e->slots[0]);
    if (stop == Stop::free_slot_written) return;
    e->version += 1;
}

class WriterDied : public ::testing::TestWithParam<StopCase> {
protected:
    void SetUp() override { fresh_table(); }
};

// Dead at any point, the writer leaves the old or the new image whole; the
// next writer goes on without waiting for it and builds on that image.
TEST_P(WriterDied, EntryStaysWholeAndTheNextWriterGoesOn) {
    const StopCase& p = GetParam();
    SharedEntry* e = &terv::table.entries[1];
    update_entry(e, "11", "12");  // a slot other than the first one is current
    ATM_CUSTOMER old_image = with_balances(initial_customer(1), "11", "12");
    ATM_CUSTOMER new_image = with_balances(old_image, "1.5", "9");
    stop_writer(e, terv::dead_owner, new_image, p.stop);
    const ATM_CUSTOMER& current = p.update_took_effect ? new_image : old_image;

    EXPECT_EQ(bytes_of(read_entry(e)), bytes_of(current));
    // Shorter texts than both, so that the bytes behind their NULs tell
    // which image the update was built on.
    ATM_CUSTOMER expected = with_balances(current, "2", "3");
    EXPECT_EQ(bytes_of(update_entry(e, "2", "3")), bytes_of(expected));
    EXPECT_EQ(bytes_of(read_entry(e)), bytes_of(expected));
    EXPECT_EQ(e->owner, 0u);
    bool held = p.stop != Stop::asleep_waiting && p.stop != Stop::hungry_waiting;
    EXPECT_EQ(e->repairs, held ? 1u : 0u);
    // A dead sleeper costs one wake that finds nobody, and then none; a dead
    // hungry writer one grace, and then its flag is gone.
    int wakes = p.stop == Stop::asleep_waiting ? 1 : 0;
    EXPECT_EQ(terv::wakes, wakes);
    EXPECT_EQ(e->hungry, 0u);
    update_entry(e, "4", "5");
    EXPECT_EQ(terv::wakes, wakes);
    EXPECT_EQ(terv::waits, 0);
}

INSTANTIATE_TEST_SUITE_P(
    AtEachStep, WriterDied,
    ::testing::Values(StopCase{"asleep_waiting_for_the_lock", Stop::asleep_waiting, false},
                      StopCase{"hungry_for_the_lock", Stop::hungry_waiting, false},
                      StopCase{"holding_the_lock", Stop::holding_lock, false},
                      StopCase{"with_the_free_slot_half_written", Stop::free_slot_half, false},
                      StopCase{"with_the_free_slot_written", Stop::free_slot_written, false},
                      StopCase{"after_moving_the_version", Stop::version_moved, true}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// A writer that is stopped, alive, in the middle of an update: readers get
// the image before it at once and never sleep or ask about it.
TEST(StoppedWriter, ReadersNeitherWaitNorAsk) {
    for (Stop stop : {Stop::holding_lock, Stop::free_slot_half, Stop::free_slot_written,
                      Stop::version_moved}) {
        fresh_table();
        SharedEntry* e = &terv::table.entries[0];
        ATM_CUSTOMER new_image = with_balances(initial_customer(0), "77", "88");
        stop_writer(e, terv::live_other, new_image, stop);
        ATM_CUSTOMER expected = stop == Stop::version_moved ? new_image : initial_customer(0);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(bytes_of(read_entry(e)), bytes_of(expected));
        EXPECT_EQ(terv::waits, 0);
        EXPECT_TRUE(terv::asked.empty());
    }
}

// An id the header's counter never handed out is nobody's: the lock is taken
// over without asking the platform, which could only guess.
TEST(OwnerIds, AnIdNeverHandedOutCountsAsDead) {
    for (uint64_t garbage : {uint64_t{10}, uint64_t{0xFFFFFFFF}, uint64_t{1} << 40,
                             terv::max_owner_id, ~uint64_t{0}}) {
        fresh_table();
        SharedEntry* e = &terv::table.entries[0];
        e->owner = garbage;
        ATM_CUSTOMER expected = with_balances(initial_customer(0), "5", "6");
        EXPECT_EQ(bytes_of(update_entry(e, "5", "6")), bytes_of(expected)) << garbage;
        EXPECT_EQ(terv::asked.count(garbage), 0u) << garbage;
        EXPECT_EQ(e->repairs, 1u);
    }
}

// The version is 64 bits: it runs past 2^32 without a reader or writer
// taking the wrong slot.
TEST(Version, GoesOnPastThirtyTwoBits) {
    fresh_table();
    SharedEntry* e = &terv::table.entries[1];
    e->version = (uint64_t{1} << 32) - 2;
    memcpy(e->slots[0], e->slots[1], sizeof e->slots[0]);
    const char* texts[] = {"1", "22", "333", "4444"};
    for (const char* t : texts) {
        ATM_CUSTOMER stored = update_entry(e, t, t);
        EXPECT_EQ(bytes_of(read_entry(e)), bytes_of(stored));
        EXPECT_EQ(text(stored.checking_balance, 9), t);
    }
    EXPECT_EQ(e->version, (uint64_t{1} << 32) + 2);
}

// Without contention nothing sleeps and nothing is woken: no system call.
TEST(Lock, NoWakeWhenNobodySleeps) {
    fresh_table();
    SharedEntry* e = &terv::table.entries[0];
    for (int i = 0; i < 10; ++i) update_entry(e, "1", "2");
    EXPECT_EQ(terv::waits + terv::wakes, 0);
    EXPECT_EQ(e->sleeping, 0u);
}

// A writer that has to sleep (here: the holder is alive but never lets go,
// until it does) says so when it gets the lock, so that its release wakes
// whoever may still sleep; the release after that wakes nobody.
TEST(Lock, AWriterThatSleptWakesTheNextAtItsRelease) {
    fresh_table();
    SharedEntry* e = &terv::table.entries[0];
    e->owner = terv::live_other;
    terv::wait_hook = [e] {
        if (terv::waits == 3) e->owner = 0;  // the holder lets go during the third sleep
    };
    update_entry(e, "1", "2");
    terv::wait_hook = nullptr;
    EXPECT_EQ(terv::waits, 3);
    EXPECT_EQ(terv::wakes, 1);
    update_entry(e, "3", "4");
    EXPECT_EQ(terv::wakes, 1);
}

// Entry 0 of a fresh table, its lock held by a live process that lets go
// only when a test's hook says so; naps give the processor away or not.
SharedEntry* held_by_live_other(bool naps_give_way) {
    fresh_table();
    SharedEntry* e = &terv::table.entries[0];
    e->owner = terv::live_other;
    terv_fake::naps_give_way = naps_give_way;
    return e;
}

// A waiter naps between looks at a held lock, and sleeps on it only when
// the holder has stopped updating: one that lets go and takes the lock
// again (version moves) is running, and is waited for as any. Naps here
// come back at once, so they do not make the waiter hungry.
TEST(Lock, AWaiterNapsAndDoesNotSleepWhileTheHolderKeepsUpdating) {
    for (bool updating : {true, false}) {
        SharedEntry* e = held_by_live_other(false);
        terv_fake::nap_hook = [e, updating] {
            if (updating) ++e->version;
            if (terv_fake::naps == 12) e->owner = 0;
        };
        terv::wait_hook = [e] { e->owner = 0; };
        const uint64_t before = e->version;
        update_entry(e, "1", "2");
        terv::wait_hook = nullptr;
        terv_fake::nap_hook = nullptr;
        SCOPED_TRACE(updating ? "the holder updates" : "the holder stalls");
        if (updating) {
            EXPECT_EQ(terv::waits, 0) << "slept on a holder that was updating";
            EXPECT_EQ(terv_fake::naps, 12);
        } else {
            EXPECT_EQ(terv::waits, 1);
            EXPECT_LT(terv_fake::naps, 12) << "did not sleep on a holder that made no update";
        }
        EXPECT_EQ(e->owner, 0u);
        EXPECT_EQ(e->version, before + (updating ? 12u : 0u) + 1u);
    }
}

// Naps that gave the processor away make a waiter hungry: it rarely runs
// when the lock is free. Naps that came back at once do not: they cost no
// more than pauses. (The holder updates throughout, so the waiter is not
// put to sleep.)
TEST(Lock, NapsThatGaveTheProcessorAwayMakeAWriterHungry) {
    for (bool give_way : {true, false}) {
        SharedEntry* e = held_by_live_other(give_way);
        bool hungry_while_napping = false;
        terv_fake::nap_hook = [e, &hungry_while_napping] {
            hungry_while_napping |= e->hungry != 0;
            ++e->version;
            if (terv_fake::naps == 12) e->owner = 0;
        };
        uint32_t hungry_at_sleep = 2;
        terv::wait_hook = [e, &hungry_at_sleep] {
            hungry_at_sleep = e->hungry;
            e->owner = 0;
        };
        update_entry(e, "1", "2");
        terv::wait_hook = nullptr;
        terv_fake::nap_hook = nullptr;
        SCOPED_TRACE(give_way ? "naps gave the processor away" : "naps came back at once");
        EXPECT_FALSE(hungry_while_napping) << "a hungry writer napped";
        if (give_way) {
            EXPECT_EQ(terv_fake::naps, 8);
            // Once it naps no more the holder stops updating, and it sleeps.
            EXPECT_EQ(terv::waits, 1);
            EXPECT_EQ(hungry_at_sleep, 1u);
        } else {
            EXPECT_EQ(terv_fake::naps, 12);
            EXPECT_EQ(terv::waits, 0);
        }
        EXPECT_EQ(e->hungry, 0u) << "the flag stayed behind";
    }
}

// A dead holder's lock is taken over after two naps that gave the processor
// away, as after the pauses they stand for: the next writer is not held up
// by its naps.
TEST(Lock, ADeadHoldersLockIsTakenOverAfterTwoNaps) {
    fresh_table();
    SharedEntry* e = &terv::table.entries[0];
    e->owner = terv::lock_word(terv::dead_owner, 3);
    ATM_CUSTOMER stored = update_entry(e, "7", "8");
    EXPECT_EQ(terv_fake::naps, 2);
    EXPECT_EQ(terv::waits, 0);
    EXPECT_EQ(e->repairs, 1u);
    EXPECT_EQ(bytes_of(stored), bytes_of(with_balances(initial_customer(0), "7", "8")));
}

// Warning lines about updates that stored nothing, written so far in this
// process (at most one ever: each test runs in a process of its own under
// ctest, but not when the binary runs them all).
int unstored_warnings() {
    int n = 0;
    for (const std::string& line : terv_fake::warnings)
        n += line.find("stored nothing") != std::string::npos;
    return n;
}

// A holder that the platform cannot judge (this process lost its means of
// asking) is never taken for dead: the writer sleeps as for a live one and,
// when the holder keeps the lock for a second of the coarse clock, gives up
// without it, the entry as it was, and says so once. Time is what counts,
// not sleeps: a sleep here lasts a millisecond or a whole Windows clock
// tick. One that lets go meanwhile is followed.
TEST(Lock, AHolderThatCannotBeJudgedIsWaitedForAWhileThenNotTakenOver) {
    constexpr uint64_t budget_ns = 1000000000u;
    for (uint64_t sleep_ns : {uint64_t{1000000}, uint64_t{15625000}}) {
        for (bool lets_go : {false, true}) {
            fresh_table();
            SharedEntry* e = &terv::table.entries[0];
            e->owner = terv::lock_word(terv::unknown_owner, 3);
            const uint64_t start = terv_fake::now_ns;
            terv::wait_hook = [e, lets_go, sleep_ns] {
                terv_fake::now_ns += sleep_ns;
                if (lets_go && terv::waits == 20) e->owner = 0;
            };
            ATM_CUSTOMER stored = update_entry(e, "5", "6");
            terv::wait_hook = nullptr;
            const uint64_t waited = terv_fake::now_ns - start;
            SCOPED_TRACE(testing::Message() << "sleeps of " << sleep_ns << " ns, lets go " << lets_go);
            EXPECT_EQ(terv::asked.count(terv::unknown_owner), 1u);
            EXPECT_EQ(e->repairs, 0u);
            if (lets_go) {
                EXPECT_EQ(terv::waits, 20);
                EXPECT_EQ(bytes_of(stored), bytes_of(with_balances(initial_customer(0), "5", "6")));
                EXPECT_EQ(e->owner, 0u);
            } else {
                EXPECT_GE(waited, budget_ns) << "gave up before a second";
                EXPECT_LE(waited, budget_ns + 2 * sleep_ns) << "waited beyond a second";
                EXPECT_EQ(stored.first_name[0], 0) << "the update was made without the lock";
                EXPECT_EQ(e->owner, terv::lock_word(terv::unknown_owner, 3));
                EXPECT_EQ(e->version, 0u);
                EXPECT_EQ(e->hungry, 0u);
                EXPECT_EQ(unstored_warnings(), 1);
            }
        }
    }
}

// Who holds the lock that an update waits for when a signal handler on the
// waiting thread updates the same entry (here the wait hook stands for the
// handler: it runs inside the waiting update).
struct NestedCase {
    const char* name;
    uint64_t holder;
};

void PrintTo(const NestedCase& c, std::ostream* os) { *os << c.name; }

class NestedUpdate : public ::testing::TestWithParam<NestedCase> {
protected:
    void SetUp() override { fresh_table(); }
    void TearDown() override { terv::wait_hook = nullptr; }
};

// Neither holder is held up by the handler, so its update waits as any does
// and is stored; the update it interrupted follows.
TEST_P(NestedUpdate, WaitsForAHolderThatIsNotItsOwnThread) {
    SharedEntry* e = &terv::table.entries[1];
    e->owner = GetParam().holder;
    ATM_CUSTOMER nested = {};
    int depth = 0, nested_waits = 0;
    terv::wait_hook = [&] {
        if (++depth == 1) {
            nested = update_entry(e, "7.7", "7.7");  // the handler's update
            e->owner = 0;  // (when it did not wait: so that the outer one ends too)
        } else if (++nested_waits == 3) {
            e->owner = 0;  // the holder lets go while the handler's update waits
        }
        --depth;
    };
    ATM_CUSTOMER outer = update_entry(e, "1", "2");
    EXPECT_EQ(nested_waits, 3) << "the handler's update did not wait";
    EXPECT_EQ(bytes_of(nested), bytes_of(with_balances(initial_customer(1), "7.7", "7.7")));
    // Built on the handler's update: the bytes behind the shorter texts are its.
    EXPECT_EQ(bytes_of(outer), bytes_of(with_balances(with_balances(initial_customer(1), "7.7", "7.7"), "1", "2")));
    EXPECT_EQ(e->version, 2u);
    EXPECT_EQ(e->owner, 0u);
    EXPECT_EQ(e->repairs, 0u);
}

// A holder that keeps the lock (stopped, or held up itself: its own
// handler waits for a lock that this thread's interrupted update holds) is
// waited for a tenth of a second of the coarse clock at most: the handler's
// update then stores nothing, the entry as it was, and the update it
// interrupted goes on. Its warning waits for the interrupted update to end,
// as a handler may have interrupted anything.
TEST_P(NestedUpdate, GivesUpAfterAShortWaitForAHolderThatStays) {
    constexpr uint64_t budget_ns = 100000000u, sleep_ns = 1000000u;
    SharedEntry* e = &terv::table.entries[1];
    e->owner = GetParam().holder;
    const int warned_before = unstored_warnings();
    ATM_CUSTOMER nested = {};
    uint64_t nested_waited = 0;
    int warned_in_handler = -1, depth = 0;
    terv::wait_hook = [&] {
        terv_fake::now_ns += sleep_ns;
        if (++depth == 1) {
            const uint64_t start = terv_fake::now_ns;
            nested = update_entry(e, "7.7", "7.7");  // the handler's update
            nested_waited = terv_fake::now_ns - start;
            warned_in_handler = unstored_warnings();
            e->owner = 0;  // the holder lets go once the handler has returned
        }
        --depth;
    };
    ATM_CUSTOMER outer = update_entry(e, "1", "2");
    EXPECT_GE(nested_waited, budget_ns) << "gave up before a tenth of a second";
    EXPECT_LE(nested_waited, budget_ns + 2 * sleep_ns) << "waited beyond a tenth of a second";
    EXPECT_EQ(nested.first_name[0], 0) << "the handler's update was made without the lock";
    EXPECT_EQ(bytes_of(outer), bytes_of(with_balances(initial_customer(1), "1", "2")));
    EXPECT_EQ(e->version, 1u);
    EXPECT_EQ(e->owner, 0u);
    EXPECT_EQ(e->hungry, 0u);
    EXPECT_EQ(e->repairs, 0u);
    if (warned_before == 0) {
        EXPECT_EQ(warned_in_handler, 0) << "warned inside the handler";
    }
    EXPECT_EQ(unstored_warnings(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, NestedUpdate,
    ::testing::Values(NestedCase{"a_sibling_thread", terv::lock_word(terv::live_self, terv::max_thread_tag)},
                      NestedCase{"another_process", terv::lock_word(terv::live_other, 1)}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// A thread's tag is its number from the platform, which no other live
// thread of the process has: a handler's update that finds the lock word of
// its own thread on the entry gives up at once (the update it interrupted
// holds the lock and cannot go on before the handler returns), neither
// waiting nor asking; one that finds a sibling's (any other number, the
// largest included) waits for it and stores. (Here the interrupted update
// waits for another entry, and this thread's lock word on the first entry
// stands for a hold further out.)
TEST(ThreadTags, AreThePlatformsThreadNumbers) {
    struct Case {
        const char* name;
        uint64_t tag;
        bool stored;
    };
    const uint64_t mine = terv_fake::this_thread_number();
    for (const Case& c : {Case{"this thread", mine, false},
                          Case{"a sibling", mine + 1, true},
                          Case{"the last sibling", terv::max_thread_tag, true}}) {
        SCOPED_TRACE(c.name);
        fresh_table();
        SharedEntry* held = &terv::table.entries[0];
        SharedEntry* waited_for = &terv::table.entries[1];
        held->owner = terv::lock_word(terv::live_self, c.tag);
        waited_for->owner = terv::lock_word(terv::live_other, 1);
        ATM_CUSTOMER nested = {};
        int depth = 0, nested_waits = 0;
        terv::wait_hook = [&] {
            terv_fake::now_ns += 1000000;
            if (++depth == 1) {
                nested = update_entry(held, "7.7", "7.7");  // the handler's update
                waited_for->owner = 0;
            } else if (++nested_waits == 3) {
                held->owner = 0;  // the sibling lets go
            }
            --depth;
        };
        ATM_CUSTOMER outer = update_entry(waited_for, "1", "2");
        terv::wait_hook = nullptr;
        EXPECT_NE(outer.first_name[0], 0);
        if (c.stored) {
            EXPECT_EQ(nested_waits, 3);
            EXPECT_EQ(bytes_of(nested), bytes_of(with_balances(initial_customer(0), "7.7", "7.7")));
        } else {
            EXPECT_EQ(nested_waits, 0) << "waited for its own thread";
            EXPECT_EQ(nested.first_name[0], 0) << "stored while its own thread held the lock";
            EXPECT_EQ(held->owner, terv::lock_word(terv::live_self, mine));
        }
        EXPECT_EQ(terv::asked.count(terv::live_self), 0u) << "asked whether its own process lives";
    }
}

// What a signal handler on the writing thread below found and did.
namespace own_lock {
constexpr int catches = 20;
SharedEntry* entry = nullptr;
terv::BalanceWords balances;
std::atomic<int> caught{0}, stored{0}, at_once{0};

// Catches the writer with the lock taken (nobody else writes the entry),
// then updates the entry itself.
void update_while_holding(int) {
    if (caught >= catches || __atomic_load_n(&entry->owner, __ATOMIC_ACQUIRE) == 0) return;
    const int saved_errno = errno;
    const int before = terv::waits;
    ATM_CUSTOMER out;
    memset(&out, 0, sizeof out);
    terv::entry_update(&terv::table, entry, terv::live_self, balances, &out);
    at_once += terv::waits == before;
    stored += out.first_name[0] != 0;
    ++caught;
    errno = saved_errno;
}
}  // namespace own_lock

// The same with real signals, on a thread that updates the entry all the
// while: caught at any instant with the lock taken, the handler's update
// does nothing, at once.
TEST(OwnThread, HandlerUpdateOfTheEntryItsThreadHoldsGivesUpAtOnce) {
    SKIP_UNDER_TSAN("it holds signals back to points outside the update, never inside the lock");
    fresh_table();
    own_lock::entry = &terv::table.entries[0];
    ATM_CUSTOMER request;
    memset(&request, 0, sizeof request);
    memcpy(request.checking_balance, "9", 2);
    memcpy(request.savings_balance, "9", 2);
    ASSERT_TRUE(terv::balance_words(&request, &own_lock::balances));
    // A wait here lasts a millisecond of the fake clock.
    terv::wait_hook = [] { terv_fake::now_ns += 1000000; };
    struct sigaction sa = {}, old = {};
    sa.sa_handler = own_lock::update_while_holding;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (unsigned v = 0; !stop; ++v) update_entry(own_lock::entry, v % 2 ? "1" : "22", "3");
    });
    for (int tries = 0; own_lock::caught < own_lock::catches && tries < 400000; ++tries) {
        pthread_kill(writer.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(tries % 50));
    }
    stop = true;
    writer.join();
    sigaction(SIGUSR1, &old, nullptr);
    terv::wait_hook = nullptr;
    ASSERT_EQ(own_lock::caught, own_lock::catches) << "the writer was seldom caught holding the lock";
    EXPECT_EQ(own_lock::stored, 0) << "stored while its own thread held the lock";
    EXPECT_EQ(own_lock::at_once, own_lock::catches) << "waited for its own thread";
    EXPECT_TRUE(terv::asked.empty()) << "asked whether its own process lives";
    EXPECT_EQ(own_lock::entry->owner, 0u);
    EXPECT_EQ(text(read_entry(own_lock::entry).savings_balance, 9), "3");
}

// Threads of one process writing paired balances (checking equal to
// savings) and reading them: no copy is ever a mix of two updates. (Run
// under ThreadSanitizer too: every shared access of the protocol is atomic.)
TEST(Threads, WritersAndReadersNeverMixAnEntry) {
    fresh_table();
    SharedEntry* e = &terv::table.entries[1];
    update_entry(e, "0", "0");
    std::atomic<bool> stop{false};
    std::atomic<long> mixed{0}, reads{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w) {
        threads.emplace_back([&, w] {
            for (unsigned v = unsigned(w); !stop; v += 3) {
                std::string t = std::to_string(v % 100000000u);
                update_entry(e, t.c_str(), t.c_str());
            }
        });
    }
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&] {
            while (!stop) {
                ATM_CUSTOMER c = read_entry(e);
                mixed += text(c.checking_balance, 9) != text(c.savings_balance, 9);
                ++reads;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(mixed, 0);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(e->owner, 0u);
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
        uint32_t changes = next() % 4;
        for (uint32_t k = 0; k < changes; ++k)
            c.pin_number[(next() >> 8) % 6] = alphabet[(next() >> 8) % sizeof alphabet];
        c.checking_balance[0] = alphabet[(next() >> 8) % sizeof alphabet];
        c.checking_balance[1] = alphabet[(next() >> 8) % sizeof alphabet];

        int expected = -1;
        for (int i = 0; i < 2; ++i) {
            ATM_CUSTOMER stored = initial_customer(i);
            if (matches_by_rule(stored.pin_number, c.pin_number)) expected = i;
        }
        const terv::SharedEntry* e = terv::table_find(&terv::table, terv::caller_pin(&c));
        int found = e == nullptr ? -1 : static_cast<int>(e - terv::table.entries);
        ASSERT_EQ(found, expected) << "PIN bytes " << testing::PrintToString(
                                          std::vector<int>(c.pin_number, c.pin_number + 6));
    }
}

}  // namespace

namespace {

// Balances are merged into the entry as masked words; against the plain
// rule: each text up to and including its NUL is copied into its field, the
// bytes behind it keep what they held, and a field without a NUL is refused.
TEST(BalanceMerge, AgreesWithByteByByteCopy) {
    terv::table_fill(&terv::table);
    SharedEntry* e = &terv::table.entries[0];
    ATM_CUSTOMER model = initial_customer(0);
    uint32_t state = 777;
    auto next = [&] { return (state = state * 1103515245u + 12345u) >> 8; };
    for (int n = 0; n < 20000; ++n) {
        ATM_CUSTOMER request;
        for (size_t i = 0; i < sizeof request; ++i) reinterpret_cast<uint8_t*>(&request)[i] = uint8_t(next());
        memcpy(request.pin_number, "80617", 6);
        // A NUL at any place in each field, or none at all now and then.
        uint8_t* fields[] = {request.checking_balance, request.savings_balance};
        for (uint8_t* f : fields) {
            for (size_t i = 0; i < 9; ++i) f[i] = f[i] == 0 ? 1 : f[i];
            uint32_t at = next() % 10;
            if (at < 9) f[at] = 0;
        }
        bool fits = memchr(request.checking_balance, 0, 9) && memchr(request.savings_balance, 0, 9);
        terv::BalanceWords balances;
        ASSERT_EQ(terv::balance_words(&request, &balances), fits);
        if (!fits) continue;
        for (uint8_t* f : fields) {
            uint8_t* to = f == request.checking_balance ? model.checking_balance : model.savings_balance;
            for (size_t i = 0; i < 9; ++i) {
                to[i] = f[i];
                if (f[i] == 0) break;
            }
        }
        ATM_CUSTOMER stored;
        terv::entry_update(&terv::table, e, terv::live_self, balances, &stored);
        ASSERT_EQ(bytes_of(stored), bytes_of(model)) << "case " << n;
    }
}

}  // namespace
