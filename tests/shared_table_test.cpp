// One table for every process of the user, with the lifecycle of a loaded
// library: it lives while some process holds it and starts afresh after the
// last one let go, however that one went; a writer that is stopped is
// waited for, one that died is not. The same cases on every platform, over
// one client (support/atm_tool.cpp) and one harness (support/child_process.h);
// the fork cases at the end are POSIX's own.
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <string.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/records.h"
#include "support/table_view.h"

using namespace terv_test;

namespace {

const std::string initial_line_1 = "Oms|Tulve|29058|34.23|196.44";
const std::string initial_line_0 = "Ilva|Perek|80617|7890.03|15384.42";

std::string tool_query(const std::string& pin, int* code = nullptr) {
    int status;
    std::string out = run_to_end({ATM_TOOL_PATH, "query", pin}, &status);
    if (code) *code = status;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

void tool_update(const std::string& pin, const std::string& checking, const std::string& savings) {
    int status;
    run_to_end({ATM_TOOL_PATH, "update", pin, checking, savings}, &status);
    ASSERT_EQ(status, 0);
}

// A process that updated entry 1 and keeps the table until it is let go.
struct Holder {
    Child child{{ATM_TOOL_PATH, "hold", "29058", "1.11", "2.22"}};
    Holder() { EXPECT_EQ(child.read_line(), "Oms|Tulve|29058|1.11|2.22"); EXPECT_EQ(child.read_line(), "ready"); }
};

// A client that updates entry 1 over and over with paired balances
// (checking and savings the same text), under way once it said so.
struct Hammer {
    Child child{{ATM_TOOL_PATH, "hammer", "29058"}};
    Hammer() { EXPECT_EQ(child.read_line(), "ready"); }
};

bool paired(const ATM_CUSTOMER& c) { return text(c.checking_balance, 9) == text(c.savings_balance, 9); }

void sleep_us(long us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

TEST(Sharing, UpdatesCrossProcessesBothWays) {
    ASSERT_EQ(text(query("29058").last_name, 20), "Tulve");  // this process holds the table
    tool_update("29058", "5.00", "6.00");
    EXPECT_EQ(text(query("29058").checking_balance, 9), "5.00");  // another process's update, seen here

    ATM_CUSTOMER c = query("80617");
    set_text(c.checking_balance, "7.00");
    set_text(c.savings_balance, "8.00");
    ATM(ATM_UPDATE, &c);
    EXPECT_EQ(tool_query("80617"), "Ilva|Perek|80617|7.00|8.00");  // this one's, seen there
}

TEST(Lifecycle, TableLivesWhileAnyProcessHoldsIt) {
    Holder first;
    Child second({ATM_TOOL_PATH, "hold", "80617"});
    EXPECT_EQ(second.read_line(), initial_line_0);
    EXPECT_EQ(second.read_line(), "ready");
    first.child.close_input();
    EXPECT_EQ(first.child.wait(), 0);
    EXPECT_EQ(tool_query("29058"), "Oms|Tulve|29058|1.11|2.22");  // second still holds it
}

TEST(Lifecycle, StartsAfreshAfterLastHolderExits) {
    tool_update("29058", "1.11", "2.22");
    EXPECT_EQ(tool_query("29058"), initial_line_1);
}

TEST(Lifecycle, StartsAfreshAfterLastHolderIsKilled) {
    Holder holder;
    holder.child.kill_now();
    EXPECT_EQ(holder.child.wait(), killed_exit_code);
    EXPECT_EQ(tool_query("29058"), initial_line_1);
}

// A writer killed at many instants of its update loop, until some kills
// landed inside the entry's lock (the table counts the locks taken over):
// the entry is whole after each kill, and the next writer goes on at once.
TEST(Processes, KilledWriterLeavesTheEntryWholeAndTheNextWriterGoesOn) {
    ASSERT_EQ(text(query("29058").last_name, 20), "Tulve");  // this process holds the table
    TableView view;
    ASSERT_NE(view.table(), nullptr);
    int round = 0;
    for (; round < 12 || (view.repairs(1) == 0 && round < 200); ++round) {
        {
            Hammer writer;
            sleep_us(1000 + round % 4 * 5000);
            writer.child.kill_now();
            ASSERT_EQ(writer.child.wait(), killed_exit_code);
        }
        ATM_CUSTOMER seen = query("29058");
        EXPECT_TRUE(paired(seen)) << "round " << round << ": " << text(seen.checking_balance, 9)
                                  << " beside " << text(seen.savings_balance, 9);
        std::string mine = "r" + std::to_string(round);
        Child next({ATM_TOOL_PATH, "update", "29058", mine, mine});
        next.close_input();
        ASSERT_EQ(next.wait_for(10), 0) << "round " << round << ": the next update did not get through";
        EXPECT_EQ(next.read_line(), "Oms|Tulve|29058|" + mine + "|" + mine);
    }
    EXPECT_GT(view.repairs(1), 0u) << "no kill landed inside the lock in " << round << " rounds";
    printf("%d rounds, %u locks taken over\n", round, view.repairs(1));
}

// A writer stopped while it holds the entry's lock is alive: another writer
// of that entry waits for it, however long it stays stopped, while queries
// and the other entry go on. Once it goes on (resumed) or is gone (killed
// while stopped: its lock is taken over), the waiting writer gets through.
TEST(StoppedWriter, WritersWaitForItUntilItGoesOnOrEnds) {
    ASSERT_EQ(text(query("29058").last_name, 20), "Tulve");
    TableView view;
    ASSERT_NE(view.table(), nullptr);
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed while stopped" : "resumed");
        Hammer writer;
        // The lock is held for a small part of each update: stop the writer
        // until the table shows it holding the lock of entry 1, letting it
        // run for about half a millisecond between tries (with less, on two
        // busy cores under Wine, it hardly runs and is stopped where it was).
        bool inside = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int tries = 0; !inside && std::chrono::steady_clock::now() < until; ++tries) {
            sleep_us(500 + tries % 97 * 10);
            writer.child.stop();
            inside = view.locked(1);
            if (!inside) writer.child.resume();
        }
        ASSERT_TRUE(inside) << "the writer was never stopped holding the lock";
        const uint32_t repairs = view.repairs(1);
        Child probe({ATM_TOOL_PATH, "update", "29058", "9", "9"});
        probe.close_input();
        // Once for longer than any "about a second" a waiter gives other holders.
        const double stopped_for = killed ? 0.5 : 1.5;
        EXPECT_LT(probe.wait_for(stopped_for), 0) << "an update got through a stopped writer's lock";
        EXPECT_TRUE(paired(query("29058")));  // a query does not wait for it
        Child other({ATM_TOOL_PATH, "update", "80617", "2.00", "3.00"});
        other.close_input();
        EXPECT_EQ(other.wait_for(10), 0) << "the other entry was held up";
        if (killed) {
            writer.child.kill_now();
            ASSERT_EQ(writer.child.wait(), killed_exit_code);
        } else {
            writer.child.resume();
        }
        ASSERT_EQ(probe.wait_for(10), 0) << "the waiting update never got through";
        EXPECT_EQ(probe.read_line(), "Oms|Tulve|29058|9|9");
        EXPECT_EQ(view.repairs(1), repairs + (killed ? 1 : 0));
    }
}

// An object of another kind under the table's name: the table is not used
// (a client gets no customer) while it stands, and works once it is gone.
TEST(Refusal, ObjectOfAnotherKindUnderTheTableNameIsNotUsed) {
    {
        TableNameSquat squat;
        ASSERT_TRUE(squat.stands());
        int code = 0;
        EXPECT_EQ(tool_query("80617", &code), "");
        EXPECT_EQ(code, 3);
    }
    EXPECT_EQ(tool_query("80617"), initial_line_0);
}

#ifndef _WIN32
// A child forked after its parent used the table shares it, and excludes
// its parent like any other process does.
TEST(Fork, ChildWorksOnParentsTable) {
    ASSERT_EQ(text(query("29058").last_name, 20), "Tulve");
    Child child([] {
        ATM_CUSTOMER c = query("29058");
        set_text(c.checking_balance, "3.33");
        set_text(c.savings_balance, "4.44");
        ATM(ATM_UPDATE, &c);
        return 0;
    });
    ASSERT_EQ(child.wait(), 0);
    EXPECT_EQ(text(query("29058").checking_balance, 9), "3.33");
}

// Neither a forked child that never calls ATM nor a program started by exec
// keeps the table of the process that started it, once it has run.
TEST(Fork, ChildrenHoldNothingOfTheirParent) {
    for (bool exec_child : {false, true}) {
        int pid_pipe[2];
        ASSERT_EQ(pipe(pid_pipe), 0);
        Child parent([&] {
            ATM_CUSTOMER c = query("29058");
            set_text(c.checking_balance, "9.99");
            ATM(ATM_UPDATE, &c);
            // The child closes its end of `running` once it runs on its
            // own: when its fork returned, or through O_CLOEXEC at exec.
            int running[2];
            if (pipe2(running, O_CLOEXEC) != 0) return 1;
            pid_t pid = fork();
            if (pid < 0) return 1;
            if (pid == 0) {
                if (exec_child) execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
                close(running[1]);
                pause();
                _exit(0);
            }
            close(running[1]);
            char byte;
            while (read(running[0], &byte, 1) > 0) {
            }
            return write(pid_pipe[1], &pid, sizeof pid) == sizeof pid ? 0 : 1;
        });
        ASSERT_EQ(parent.wait(), 0);
        pid_t grandchild = -1;
        ASSERT_EQ(read(pid_pipe[0], &grandchild, sizeof grandchild),
                  static_cast<ssize_t>(sizeof grandchild));
        close(pid_pipe[0]);
        close(pid_pipe[1]);
        EXPECT_EQ(tool_query("29058"), initial_line_1) << (exec_child ? "exec" : "fork");
        kill(grandchild, SIGKILL);
    }
}

#endif  // !_WIN32

}  // namespace
