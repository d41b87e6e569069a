// One table for every process of the user, with the lifecycle of a loaded
// library: it lives while some process holds it and starts afresh after the
// last one let go, however that one went.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/records.h"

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
    EXPECT_EQ(holder.child.wait(), 128 + SIGKILL);
    EXPECT_EQ(tool_query("29058"), initial_line_1);
}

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

}  // namespace
