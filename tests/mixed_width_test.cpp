// 32-bit and 64-bit clients of one user share one table: this 64-bit test
// process and the atm_tool of the i386 build, each seeing the other's update,
// whichever of them started the table.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/records.h"

using namespace terv_test;

namespace {

static_assert(sizeof(void*) == 8, "this side of the test is the 64-bit client");

const std::string peer = I386_ATM_TOOL_PATH;

int elf_class(const std::string& path) {
    unsigned char ident[EI_NIDENT] = {};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = read(fd, ident, sizeof ident);
    close(fd);
    return n == EI_NIDENT && memcmp(ident, ELFMAG, SELFMAG) == 0 ? ident[EI_CLASS] : -1;
}

// Runs the 32-bit client to its end; its output line.
std::string peer_run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{peer};
    argv.insert(argv.end(), args.begin(), args.end());
    int code;
    std::string out = run_to_end(argv, &code);
    EXPECT_EQ(code, 0) << out;
    return out.substr(0, out.find('\n'));
}

std::string update_here(const std::string& pin, const std::string& checking,
                        const std::string& savings) {
    ATM_CUSTOMER c = query(pin);
    set_text(c.checking_balance, checking);
    set_text(c.savings_balance, savings);
    ATM(ATM_UPDATE, &c);
    return text(c.checking_balance, 9) + "|" + text(c.savings_balance, 9);
}

std::string balances_here(const std::string& pin) {
    ATM_CUSTOMER c = query(pin);
    return text(c.checking_balance, 9) + "|" + text(c.savings_balance, 9);
}

class MixedWidth : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(elf_class(peer), ELFCLASS32) << peer; }
};

TEST_F(MixedWidth, ThirtyTwoBitClientJoinsTableStartedBySixtyFourBitOne) {
    ASSERT_EQ(bytes_of(query("29058")), bytes_of(initial_customer(1)));  // this process holds it
    EXPECT_EQ(peer_run({"update", "29058", "1.11", "2.22"}), "Oms|Tulve|29058|1.11|2.22");
    EXPECT_EQ(balances_here("29058"), "1.11|2.22");
    EXPECT_EQ(update_here("80617", "3.33", "4.44"), "3.33|4.44");
    EXPECT_EQ(peer_run({"query", "80617"}), "Ilva|Perek|80617|3.33|4.44");
}

TEST_F(MixedWidth, SixtyFourBitClientJoinsTableStartedByThirtyTwoBitOne) {
    Child holder({peer, "hold", "80617", "5.55", "6.66"});
    ASSERT_EQ(holder.read_line(), "Ilva|Perek|80617|5.55|6.66");
    ASSERT_EQ(holder.read_line(), "ready");
    EXPECT_EQ(balances_here("80617"), "5.55|6.66");
    EXPECT_EQ(update_here("29058", "7.77", "8.88"), "7.77|8.88");
    EXPECT_EQ(peer_run({"query", "29058"}), "Oms|Tulve|29058|7.77|8.88");
    holder.close_input();
    EXPECT_EQ(holder.wait(), 0);
}

// Many processes of both widths updating and reading both entries at once,
// on the one table: no record ever comes back with the balances of two
// different updates.
TEST_F(MixedWidth, ProcessesOfBothWidthsNeverMixAnEntry) {
    // This process holds the table; the initial balances are not paired.
    ASSERT_EQ(update_here("80617", "1", "1"), "1|1");
    ASSERT_EQ(update_here("29058", "2", "2"), "2|2");
    std::vector<std::unique_ptr<Child>> clients;
    for (int i = 0; i < 6; ++i) {
        const std::string& tool = i % 2 ? peer : std::string(ATM_TOOL_PATH);
        clients.push_back(std::make_unique<Child>(
            std::vector<std::string>{tool, "stress", "400", std::to_string(17 + i)}));
    }
    unsigned long total = 0;
    for (auto& c : clients) {
        unsigned long calls = 0, mixed = 1;
        std::string line = c->read_line();
        ASSERT_EQ(sscanf(line.c_str(), "calls %lu mixed %lu", &calls, &mixed), 2) << line;
        EXPECT_GT(calls, 0u);
        EXPECT_EQ(mixed, 0u) << line;
        total += calls;
        EXPECT_EQ(c->wait(), 0);
    }
    // Both stored entries are whole too, and the same to either width.
    for (int i = 0; i < 2; ++i) {
        ATM_CUSTOMER c = query(i == 0 ? "80617" : "29058");
        EXPECT_EQ(text(c.checking_balance, 9), text(c.savings_balance, 9));
        EXPECT_EQ(peer_run({"query", text(c.pin_number, 6)}),
                  text(c.first_name, 20) + "|" + text(c.last_name, 20) + "|" + text(c.pin_number, 6) +
                      "|" + text(c.checking_balance, 9) + "|" + text(c.savings_balance, 9));
    }
    printf("6 clients (3 of 32 bits), %lu calls, 0 mixed\n", total);
}

}  // namespace
