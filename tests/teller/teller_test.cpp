// The teller as a separate process, driven through pipes the way scripts and
// pipelines drive it. Each test process has a table of its own (and its own
// /dev/shm, where the teller's lock file then lives too).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <dirent.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../../src/core/shared_table.h"  // to see a writer holding an entry's lock
#include "TERV.h"
#include "child_process.h"
#include "customer_lock.h"
#include "refusal.h"
#include "user_dirs.h"

using terv_test::Child;

namespace {

// The teller finds TERV by the normal library search, here this build's.
const bool module_path_set = setenv("LD_LIBRARY_PATH", TERV_MODULE_DIR, 1) == 0;

const char oms_pin[] = "29058";

class Teller {
public:
    explicit Teller(std::vector<std::string> options = {}) : child_(argv(std::move(options))) {}
    // Sends one command and reads `lines` lines of answer.
    std::string ask(const std::string& command, int lines = 1) {
        child_.send(command + "\n");
        std::string answer;
        for (int i = 0; i < lines; ++i) answer += child_.read_line() + "\n";
        return answer;
    }
    Child& child() { return child_; }

private:
    static std::vector<std::string> argv(std::vector<std::string> options) {
        options.insert(options.begin(), TELLER_PATH);
        return options;
    }
    Child child_;
};

std::string balances(const char* checking, const char* savings) {
    return std::string("checking ") + checking + "\nsavings " + savings + "\n";
}

// Sets a stored record directly, as another front end might.
void store(const char* pin, const char* checking, const char* savings) {
    ATM_CUSTOMER c;
    memset(&c, 0, sizeof c);
    strcpy(reinterpret_cast<char*>(c.pin_number), pin);
    strcpy(reinterpret_cast<char*>(c.checking_balance), checking);
    strcpy(reinterpret_cast<char*>(c.savings_balance), savings);
    ATM(ATM_UPDATE, &c);
    ASSERT_NE(c.first_name[0], 0);
}

std::string stored_balances(const char* pin) {
    ATM_CUSTOMER c;
    memset(&c, 0, sizeof c);
    strcpy(reinterpret_cast<char*>(c.pin_number), pin);
    ATM(ATM_QUERY, &c);
    return balances(reinterpret_cast<char*>(c.checking_balance),
                    reinterpret_cast<char*>(c.savings_balance));
}

// Each test process holds the table from the start, so that what the
// tellers it starts have stored is still there when they are gone.
class TellerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(module_path_set);
        ASSERT_EQ(stored_balances(oms_pin), balances("34.23", "196.44"));
    }
};

// An object of the user's own at path that others may read: no table.
bool plant_readable_object(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0640) == 0;
    close(fd);
    return ok;
}

// A table that cannot be had (here: an object of the user's own that others
// may read) is said to be that, not a wrong PIN. No fixture: this test process
// must not hold a table.
TEST(TellerRefusedTable, IsNotCalledAWrongPin) {
    ASSERT_TRUE(module_path_set);
    const std::string path = "/dev/shm/TERV-" + std::to_string(geteuid());
    ASSERT_TRUE(plant_readable_object(path));
    {
        Teller teller;
        EXPECT_EQ(teller.ask(std::string("pin ") + oms_pin),
                  "refused: store-unavailable the account store cannot be used now: " + path +
                      " is open to others (mode 0640); not used\n");
    }
    ASSERT_EQ(unlink(path.c_str()), 0);
    Teller teller;
    EXPECT_EQ(teller.ask(std::string("pin ") + oms_pin), "welcome Oms Tulve\n");
    EXPECT_EQ(teller.ask("pin 11111"), "refused: session-open a customer session is open; eject it first\n");
    EXPECT_EQ(teller.ask("eject"), "goodbye Oms Tulve\n");
    EXPECT_EQ(teller.ask("pin 11111"), "refused: wrong-pin wrong PIN\n");
}

// So is a table that no process can start for want of room: the teller gives
// the reason terv-stat gives, not "wrong PIN".
TEST(TellerRefusedTable, FullFileSystemIsNotCalledAWrongPin) {
    ASSERT_TRUE(module_path_set);
    ASSERT_EQ(mount("terv-full", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=64k"), 0);
    int fd = open("/dev/shm/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    close(fd);
    Teller teller;
    EXPECT_EQ(teller.ask(std::string("pin ") + oms_pin),
              "refused: store-unavailable the account store cannot be used now: no room for the table in the file "
              "system of /dev/shm/TERV-" + std::to_string(geteuid()) + "\n");
}

// So is a held table that the library refuses to join (here: its owner
// counter written over with garbage): the teller says the store cannot be
// used, with the library's reason, not "wrong PIN".
TEST(TellerRefusedTable, GarbledTableIsNotCalledAWrongPin) {
    ASSERT_TRUE(module_path_set);
    Child holder([] {
        if (stored_balances(oms_pin) != balances("34.23", "196.44")) return 1;
        printf("ready\n");
        fflush(stdout);
        for (;;) pause();  // until killed
    });
    ASSERT_EQ(holder.read_line(), "ready");
    const std::string path = "/dev/shm/TERV-" + std::to_string(geteuid());
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const uint64_t garbage = 0xA5A5A5A5A5A5A5A5u;
    ASSERT_EQ(pwrite(fd, &garbage, sizeof garbage, 16), 8);  // the header's owner counter
    close(fd);
    Teller teller;
    EXPECT_EQ(teller.ask(std::string("pin ") + oms_pin),
              "refused: store-unavailable the account store cannot be used now: " + path + " has no owner id left; not used\n");
}

TEST_F(TellerTest, OperationsAnswerWithBothBalances) {
    Teller t;
    struct Step {
        const char* command;
        int lines;
        std::string answer;
    } const steps[] = {
        {"pin 29058", 1, "welcome Oms Tulve\n"},
        {"balance", 2, balances("34.23", "196.44")},
        {"deposit checking 10", 2, balances("44.23", "196.44")},
        {"deposit savings 0.5", 2, balances("44.23", "196.94")},
        {"withdraw checking 44.23", 2, balances("0.00", "196.94")},
        {"transfer savings checking 0.01", 2, balances("0.01", "196.93")},
        {"transfer checking savings 0.01", 2, balances("0.00", "196.94")},
        {"deposit checking 99999.99", 2, balances("99999.99", "196.94")},
        {"eject", 1, "goodbye Oms Tulve\n"},
        {"pin 80617", 1, "welcome Ilva Perek\n"},
        {"balance", 2, balances("7890.03", "15384.42")},
    };
    for (const Step& s : steps) EXPECT_EQ(t.ask(s.command, s.lines), s.answer) << s.command;
    t.child().send("quit\nbalance\n");
    EXPECT_EQ(t.child().read_all(), "bye\n");  // quit ends it: nothing after is done
    EXPECT_EQ(t.child().wait(), 0);
    EXPECT_EQ(stored_balances(oms_pin), balances("99999.99", "196.94"));
}

TEST_F(TellerTest, EveryRefusalIsOneLineAndChangesNothing) {
    Teller t;
    const char* const outside[] = {"balance", "deposit checking 1", "withdraw savings 1",
                                   "transfer checking savings 1", "eject", "hello", "29058"};
    for (const char* command : outside) {
        std::string answer = t.ask(command);
        EXPECT_EQ(answer.rfind("refused: ", 0), 0u) << command << " -> " << answer;
        EXPECT_EQ(answer.find(oms_pin), std::string::npos) << "a PIN was repeated back";
    }
    ASSERT_EQ(t.ask("pin 29058"), "welcome Oms Tulve\n");
    struct Case {
        const char* command;
        const char* code;    // the code word after "refused: "
        const char* reason;  // part of the text after it
    } const cases[] = {
        {"deposit checking 1.234", "bad-amount", "two digits after the full stop"},
        {"deposit checking -5", "bad-amount", "starts with a digit"},
        {"deposit checking 1e3", "bad-amount", "digits with at most one full stop"},
        {"deposit checking abc", "bad-amount", "starts with a digit"},
        {"deposit checking 0", "bad-amount", "greater than zero"},
        {"deposit checking ", "usage", "usage: deposit ACCOUNT AMOUNT"},  // the space is dropped
        {"deposit checking  5", "usage", "usage: deposit ACCOUNT AMOUNT"},
        {"deposit checking 1,50", "bad-amount", "digits with at most one full stop"},
        {"deposit current 5", "bad-account", "checking or savings"},
        {"withdraw checking 34.24", "not-enough", "not enough money in checking (balance 34.23)"},
        {"withdraw savings 100000", "bad-amount", "above 99999.99"},
        {"transfer checking savings 34.24", "not-enough", "not enough money in checking"},
        {"transfer savings savings 1", "bad-account", "from one account to the other"},
        {"deposit savings 99803.56", "over-limit", "above 99999.99"},
        {"pin 80617", "session-open", "eject it first"},
        {"withdraw", "usage", "usage: withdraw ACCOUNT AMOUNT"},
        {"balance now", "usage", "usage: balance"},
        {"Balance", "unknown-command", "unknown command"},
    };
    for (const Case& c : cases) {
        std::string answer = t.ask(c.command);
        EXPECT_EQ(answer.rfind(std::string("refused: ") + c.code + " ", 0), 0u)
            << c.command << " -> " << answer;
        EXPECT_NE(answer.find(c.reason), std::string::npos) << c.command << " -> " << answer;
    }
    EXPECT_EQ(t.ask("deposit checking 1" + std::string(2000, '0')),
              "refused: usage line too long\n");
    // Exactly the largest balance still fits.
    EXPECT_EQ(t.ask("deposit savings 99803.55", 2), balances("34.23", "99999.99"));
    EXPECT_EQ(stored_balances(oms_pin), balances("34.23", "99999.99"));
}

TEST_F(TellerTest, StoredTextThatIsNoAmountIsShownAndLeftAlone) {
    store(oms_pin, "12,50", "\x1b[2J");
    Teller t;
    ASSERT_EQ(t.ask("pin 29058"), "welcome Oms Tulve\n");
    EXPECT_EQ(t.ask("balance", 2), balances("12,50", "\\x1B[2J"));
    for (const char* command : {"deposit checking 1", "withdraw savings 1", "transfer checking savings 1",
                                "transfer savings checking 1"}) {
        std::string answer = t.ask(command);
        EXPECT_NE(answer.find("not an amount the teller can work with"), std::string::npos)
            << command << " -> " << answer;
    }
    EXPECT_EQ(stored_balances(oms_pin), balances("12,50", "\x1b[2J"));
    // The other account's text is written back as it was.
    store(oms_pin, "12,50", "1.5");
    EXPECT_EQ(t.ask("deposit savings 1", 2), balances("12,50", "2.50"));
}

TEST_F(TellerTest, ThreeWrongPinsInARowMakeEachFurtherTryWaitLonger) {
    using namespace std::chrono;
    Teller t({"--pin-delay-ms", "300"});
    EXPECT_EQ(t.ask("pin 11111"), "refused: wrong-pin wrong PIN\n");
    EXPECT_EQ(t.ask("pin 22222"), "refused: wrong-pin wrong PIN\n");
    // A wait runs from the answer to the wrong PIN before it, so each is
    // timed from before that wrong PIN was sent.
    auto third = steady_clock::now();
    EXPECT_EQ(t.ask("pin 33333"), "refused: wrong-pin wrong PIN; 3 in the last hour, so the next try waits 300 ms\n");
    auto fourth = steady_clock::now();
    EXPECT_EQ(t.ask("pin 44444"), "refused: wrong-pin wrong PIN; 4 in the last hour, so the next try waits 600 ms\n");
    EXPECT_GE(steady_clock::now() - third, milliseconds(300));
    // A malformed PIN is refused for its form, not looked up.
    EXPECT_EQ(t.ask("pin 1234567"), "refused: bad-pin a PIN is one to five digits\n");
    EXPECT_EQ(t.ask("pin 29058"), "welcome Oms Tulve\n");
    EXPECT_GE(steady_clock::now() - fourth, milliseconds(600));
    EXPECT_EQ(t.ask("eject"), "goodbye Oms Tulve\n");
    // A right PIN undoes nothing: the wrong ones of the hour still count.
    EXPECT_EQ(t.ask("pin 11111"),
              "refused: wrong-pin wrong PIN; 5 in the last hour, so the next try waits 1200 ms\n");
}

// A shell pipeline around the teller; its output and the exit code of the
// last command of `script`.
std::string shell(const std::string& script, int* code) {
    return terv_test::run_to_end({"/bin/sh", "-c", script}, code);
}

const std::string teller_cmd = std::string("'") + TELLER_PATH + "'";

TEST_F(TellerTest, ProducerTellerConsumer) {
    int code = -1;
    std::string out = shell(
        "{ echo pin 29058; i=0; while [ $i -lt 100 ]; do echo deposit checking 0.25; "
        "i=$((i+1)); done; echo balance; } | " + teller_cmd +
            " | awk '/^checking/ { c = $2 } END { print c }'",
        &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "59.23\n");
}

TEST_F(TellerTest, EndsWhenTheConsumerHasGone) {
    // `yes` never ends: the teller must stop once nobody reads its answers,
    // and that is a normal end.
    int code = -1;
    std::string out = shell("f=$(mktemp); { echo pin 29058; yes balance; } | { " + teller_cmd +
                                "; echo $? >$f; } | head -n 1; cat $f; rm -f $f",
                            &code);
    EXPECT_EQ(out, "welcome Oms Tulve\n0\n");
}

TEST_F(TellerTest, HelpUsageAndLoadFailure) {
    int code = -1;
    std::string out = shell(teller_cmd + " --help", &code);
    EXPECT_EQ(code, 0);
    for (const char* text : {"usage: teller", "pin NNNNN", "transfer FROM TO AMOUNT", "quit",
                             "--version", "--plain", "--kiosk", "Exit status:", "Oms Tulve   PIN 29058",
                             "Ilva Perek  PIN 80617", "terv-hold", "last-holder",
                             "cannot be written", "standard input or standard output is closed"})
        EXPECT_NE(out.find(text), std::string::npos) << text;
    for (size_t at = 0, end; at < out.size(); at = end + 1) {
        end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        EXPECT_LE(end - at, 80u) << "over 80 columns: " << out.substr(at, end - at);
    }
    out = shell(teller_cmd + " --version", &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "teller (TERV) " TERV_PROJECT_VERSION "\n");
    // Help or version that cannot be written is an error, said on stderr.
    for (const auto& [arg, said] : std::vector<std::pair<const char*, const char*>>{
             {"--help", "teller: cannot write the help: No space left on device\n"},
             {"--version", "teller: cannot write the version: No space left on device\n"}}) {
        out = shell(teller_cmd + " " + arg + " 2>&1 >/dev/full", &code);
        EXPECT_EQ(code, 1) << arg;
        EXPECT_EQ(out, said) << arg;
    }

    for (const char* args : {"--bogus", "29058", "--pin-delay-ms", "--idle-timeout 0"}) {
        out = shell(teller_cmd + " " + args + " </dev/null 2>&1 >/dev/null", &code);
        EXPECT_EQ(code, 2) << args;
        EXPECT_NE(out.find("usage: teller"), std::string::npos) << args << ": " << out;
        EXPECT_EQ(out.find(oms_pin), std::string::npos) << "an argument was repeated: " << out;
    }
    // An option is named in the error; a value that is missing, too.
    for (const auto& [args, said] : std::vector<std::pair<const char*, const char*>>{
             {"--bogus", "teller: unknown option '--bogus'\n"},
             {"--pin-delay-ms", "teller: --pin-delay-ms needs a value\n"},
             {"--idle-timeout 0", "teller: --idle-timeout takes 1 to 86400 seconds\n"}}) {
        out = shell(teller_cmd + " " + args + " </dev/null 2>&1 >/dev/null", &code);
        EXPECT_EQ(out.rfind(said, 0), 0u) << args << ": " << out;
    }

    // No module on the search path, nor beside the loader.
    out = shell(std::string("LD_LIBRARY_PATH=/nonexistent sh '") + WITHOUT_MODULE_SH + "' '" +
                    TERV_LIBRARY_PATH + "' " + teller_cmd + " </dev/null 2>&1",
                &code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out.rfind("teller: cannot load TERV: module TERV not found", 0), 0u) << out;
    EXPECT_NE(out.find("LD_LIBRARY_PATH"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// The teller's read-modify-write against two tellers at once, while a third
// process holds the table.
TEST_F(TellerTest, TwoTellersDepositingAtOnceLoseNothing) {
    Child holder({ATM_TOOL_PATH, "hold", "80617"});
    ASSERT_EQ(holder.read_line(), "Ilva|Perek|80617|7890.03|15384.42");
    ASSERT_EQ(holder.read_line(), "ready");
    std::string commands = "pin 29058\n";
    for (int i = 0; i < 500; ++i) commands += "deposit checking 0.01\n";
    Teller a, b;
    a.child().send(commands);
    b.child().send(commands);
    a.child().close_input();
    b.child().close_input();
    for (Teller* t : {&a, &b}) {
        std::string out = t->child().read_all();
        EXPECT_EQ(out.find("refused"), std::string::npos);
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1 + 2 * 500);
        EXPECT_EQ(t->child().wait(), 0);
    }
    EXPECT_EQ(stored_balances(oms_pin), balances("44.23", "196.44"));
}

TEST_F(TellerTest, ATellerKilledMidwayLeavesNoLockBehind) {
    std::string commands = "pin 29058\n";
    for (int i = 0; i < 300; ++i) commands += "deposit savings 0.01\n";
    Teller a, b;
    a.child().send(commands);
    b.child().send(commands);
    b.child().close_input();
    a.child().read_line();
    a.child().kill_now();  // somewhere in its deposits, perhaps inside one
    EXPECT_EQ(a.child().wait(), 128 + SIGKILL);
    std::string out = b.child().read_all();
    EXPECT_EQ(out.find("refused"), std::string::npos);
    EXPECT_EQ(b.child().wait(), 0);
}

TEST_F(TellerTest, AStalledTellerMakesOthersRefuseNotHang) {
    // This process takes Oms Tulve's lock as a teller would and keeps it.
    teller::CustomerLocks locks;
    std::string why;
    ASSERT_TRUE(locks.open(&why)) << why;
    teller::CustomerLocks::Held held(locks, "Oms", "Tulve");
    ASSERT_TRUE(held.ok()) << held.why();
    Teller t;
    ASSERT_EQ(t.ask("pin 29058"), "welcome Oms Tulve\n");
    EXPECT_EQ(t.ask("deposit checking 1"),
              "refused: busy another teller is busy with this customer; try again\n");
    EXPECT_EQ(t.ask("eject"), "goodbye Oms Tulve\n");
    EXPECT_EQ(t.ask("pin 80617"), "welcome Ilva Perek\n");  // other customers go on
    EXPECT_EQ(t.ask("deposit checking 1", 2), balances("7891.03", "15384.42"));
    EXPECT_EQ(stored_balances(oms_pin), balances("34.23", "196.44"));
}

// With standard input or output closed the teller would read, or answer
// into, whatever file it opened next: it says so and ends with status 2.
TEST(TellerStandardStreams, ClosedInputOrOutputEndsTheTeller) {
    ASSERT_TRUE(module_path_set);
    const struct {
        const char* redirect;
        const char* message;
    } cases[] = {{"<&-", "teller: standard input is closed; nothing to serve\n"},
                 {">&-", "teller: standard output is closed; nothing to serve\n"},
                 {"<&- >&-", "teller: standard input is closed; nothing to serve\n"}};
    for (const auto& c : cases) {
        int code = -1;
        std::string out = shell("{ " + teller_cmd + " " + c.redirect + " 2>&3; echo $?; } 3>&1", &code);
        EXPECT_EQ(out, std::string(c.message) + "2\n") << c.redirect;
    }
}

// The TERV objects (table, lock file) that a process has open, by path.
std::vector<std::string> terv_files(pid_t pid) {
    std::vector<std::string> paths;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return paths;
    while (dirent* e = readdir(d)) {
        char target[256];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        std::string path(target, static_cast<size_t>(n));
        if (path.find("/TERV") != std::string::npos) paths.push_back(path);
    }
    closedir(d);
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The lock file is beside the table the teller holds. Here the table was
// taken in /dev/shm (by this process) before the runtime directory came, as
// at a login after a cron job started: the lock file goes to /dev/shm too.
TEST_F(TellerTest, LockFileIsBesideTheTable) {
    const uid_t me = geteuid();
    ASSERT_TRUE(terv_test::make_runtime_dir(me));
    Teller t;
    ASSERT_EQ(t.ask("pin 29058"), "welcome Oms Tulve\n");
    EXPECT_EQ(t.ask("deposit checking 1", 2), balances("35.23", "196.44"));
    const std::string shm = "/dev/shm/TERV-";
    EXPECT_EQ(terv_files(t.child().pid()),
              (std::vector<std::string>{shm + std::to_string(me), shm + "teller-" + std::to_string(me)}));
}

// A teller short of descriptors (swept over the counts around what it
// needs) either fails or ends up with the very table and lock file of the
// teller beside it, never one of them in the other place.
TEST(TellerPlace, ShortOfDescriptorsNeverSplitsFromTheOthers) {
    ASSERT_TRUE(module_path_set);
    const uid_t me = geteuid();
    ASSERT_TRUE(terv_test::make_runtime_dir(me));
    Teller first;
    ASSERT_EQ(first.ask("pin 29058"), "welcome Oms Tulve\n");
    const std::vector<std::string> shared = terv_files(first.child().pid());
    ASSERT_EQ(shared, (std::vector<std::string>{"/run/user/" + std::to_string(me) + "/TERV",
                                                "/run/user/" + std::to_string(me) + "/TERV-teller"}));
    int served = 0;
    for (int limit = 4; limit <= 14; ++limit) {
        Child second([limit] {
            closefrom(3);
            struct rlimit lim;
            getrlimit(RLIMIT_NOFILE, &lim);
            lim.rlim_cur = static_cast<rlim_t>(limit);
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 125;
            execl(TELLER_PATH, TELLER_PATH, static_cast<char*>(nullptr));
            return 127;
        });
        second.send("pin 80617\ndeposit savings 1\n");
        const std::string welcome = second.read_line();
        std::vector<std::string> files = terv_files(second.pid());
        for (const std::string& f : files)
            EXPECT_NE(std::find(shared.begin(), shared.end(), f), shared.end())
                << "with " << limit << " descriptors the teller has " << f;
        if (welcome == "welcome Ilva Perek") {
            std::string answer = second.read_line();
            if (answer.rfind("checking ", 0) == 0) ++served;
            EXPECT_EQ(files, shared) << "served with " << limit << " descriptors: " << answer;
        }
        second.close_input();
        second.wait();
    }
    EXPECT_GT(served, 0) << "no count of descriptors was enough for a teller";
}

// A teller that started while the table could not be had opens its lock
// file once it holds the table, beside it, at its first transaction.
TEST(TellerRefusedTable, LockFileIsOpenedOnceTheTableIsHeld) {
    ASSERT_TRUE(module_path_set);
    const std::string path = "/dev/shm/TERV-" + std::to_string(geteuid());
    ASSERT_TRUE(plant_readable_object(path));
    Teller teller;
    EXPECT_EQ(teller.ask(std::string("pin ") + oms_pin).rfind("refused: store-unavailable the account store cannot be used now", 0), 0u);
    EXPECT_EQ(terv_files(teller.child().pid()), std::vector<std::string>{});
    ASSERT_EQ(unlink(path.c_str()), 0);
    std::string welcome;
    for (int i = 0; i < 100 && welcome != "welcome Oms Tulve\n"; ++i) {
        usleep(20000);  // the library tries again after a refusal at most every 100 ms
        welcome = teller.ask(std::string("pin ") + oms_pin);
    }
    ASSERT_EQ(welcome, "welcome Oms Tulve\n");
    EXPECT_EQ(teller.ask("deposit checking 1", 2), balances("35.23", "196.44"));
    EXPECT_EQ(terv_files(teller.child().pid()),
              (std::vector<std::string>{path, "/dev/shm/TERV-teller-" + std::to_string(geteuid())}));
}

// The wrong-PIN count belongs to the user, not to one teller: a teller
// started afresh, or one running beside, goes on with it.
TEST_F(TellerTest, WrongPinWaitIsKeptAcrossTellers) {
    using namespace std::chrono;
    const std::vector<std::string> options = {"--pin-delay-ms", "100"};
    steady_clock::time_point third;
    for (const char* answer : {"refused: wrong-pin wrong PIN\n", "refused: wrong-pin wrong PIN\n",
                               "refused: wrong-pin wrong PIN; 3 in the last hour, so the next try "
                               "waits 100 ms\n"}) {
        Teller t(options);  // a new teller for each try
        // The wait runs from the third wrong PIN: timed from before it was sent.
        third = steady_clock::now();
        EXPECT_EQ(t.ask("pin 11111"), answer);
        t.child().close_input();
        EXPECT_EQ(t.child().wait(), 0);
    }
    {
        Teller t(options);
        EXPECT_EQ(t.ask("pin 22222"),
                  "refused: wrong-pin wrong PIN; 4 in the last hour, so the next try waits 200 ms\n");
        EXPECT_GE(steady_clock::now() - third, milliseconds(100));
    }
    // Two tellers trying at once each wait their turn: the count goes up by
    // one per try, never twice to the same figure.
    Teller a(options), b(options);
    a.child().send("pin 33333\n");
    b.child().send("pin 44444\n");
    std::vector<std::string> answers = {a.child().read_line(), b.child().read_line()};
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers[0], "refused: wrong-pin wrong PIN; 5 in the last hour, so the next try waits 400 ms");
    EXPECT_EQ(answers[1], "refused: wrong-pin wrong PIN; 6 in the last hour, so the next try waits 800 ms");
    // A right PIN, in any teller, undoes nothing for the others.
    EXPECT_EQ(a.ask("pin 29058"), "welcome Oms Tulve\n");
    EXPECT_EQ(b.ask("pin 11111"),
              "refused: wrong-pin wrong PIN; 7 in the last hour, so the next try waits 1600 ms\n");
}

// The wrong-PIN state in the lock file, as a teller writes it (pin_guard.h):
// eight times, the newest first; or the earlier form, a count and one time.
void write_pin_state(const std::vector<std::chrono::nanoseconds>& times, bool old_form = false) {
    const std::string path = "/dev/shm/TERV-teller-" + std::to_string(geteuid());
    unsigned char buf[80] = {};
    memcpy(buf, old_form ? "TERVPIN1" : "TERVPIN2", 8);
    auto put = [&](size_t at, uint64_t v, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i) buf[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    put(8, times.size(), 4);
    for (size_t i = 0; i < times.size() && i < 8; ++i)
        put(16 + 8 * i, static_cast<uint64_t>(times[i].count()), 8);
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, buf, old_form ? 24 : 80, 0), old_form ? 24 : 80);
    close(fd);
}

// The wait follows the wrong PINs of the last hour: older ones no longer
// count, however many there were; a file of the earlier form goes on.
TEST_F(TellerTest, WrongPinsOlderThanAnHourNoLongerCount) {
    using namespace std::chrono;
    const auto now = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch());
    // (Times before the clock's start, when the machine is young, are
    // stored and read as negative ones, which is as old.)
    const std::vector<std::string> options = {"--pin-delay-ms", "100"};
    {
        Teller t(options);  // creates the lock file
        EXPECT_EQ(t.ask("pin 11111"), "refused: wrong-pin wrong PIN\n");
    }
    write_pin_state({now - minutes(59), now - minutes(61), now - minutes(61), now - minutes(61),
                     now - minutes(61), now - minutes(61), now - minutes(61), now - minutes(61)});
    Teller t(options);
    EXPECT_EQ(t.ask("pin 22222"), "refused: wrong-pin wrong PIN\n");  // 2 in the hour
    EXPECT_EQ(t.ask("pin 33333"),
              "refused: wrong-pin wrong PIN; 3 in the last hour, so the next try waits 100 ms\n");
    write_pin_state(std::vector<nanoseconds>(5, now), true);
    EXPECT_EQ(t.ask("pin 44444"),
              "refused: wrong-pin wrong PIN; 6 in the last hour, so the next try waits 800 ms\n");
}

// At every count of descriptors around what a teller needs, the right PIN
// is let in or refused as a store that cannot be used, never called wrong,
// and nothing is counted: the wrong PINs typed afterwards start from none.
TEST_F(TellerTest, ShortOfDescriptorsTheRightPinIsNeverWrong) {
    for (int limit = 3; limit <= 8; ++limit) {
        Child short_one([limit] {
            struct rlimit lim;
            getrlimit(RLIMIT_NOFILE, &lim);
            lim.rlim_cur = static_cast<rlim_t>(limit);
            closefrom(3);
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 125;
            execl(TELLER_PATH, TELLER_PATH, "--pin-delay-ms", "100", static_cast<char*>(nullptr));
            return 127;
        });
        // A teller that cannot start (too few descriptors for the loader)
        // may end before it reads a line.
        for (int i = 0; i < 4 && short_one.send(std::string("pin ") + oms_pin + "\neject\n"); ++i) {
        }
        short_one.close_input();
        std::string answers = short_one.read_all();
        int code = short_one.wait();
        EXPECT_EQ(answers.find("wrong"), std::string::npos)
            << limit << " descriptors:\n" << answers;
        if (answers.empty()) {
            EXPECT_NE(code, 0) << limit << " descriptors: no answer, exit 0";
        }
        for (size_t at = 0; at < answers.size();) {
            size_t end = answers.find('\n', at);
            std::string line = answers.substr(at, end - at);
            at = end == std::string::npos ? answers.size() : end + 1;
            EXPECT_TRUE(line == "welcome Oms Tulve" || line == "goodbye Oms Tulve" ||
                        line.rfind("refused: no-session", 0) == 0 ||
                        line.rfind("refused: store-unavailable the account store cannot be used now: ", 0) == 0)
                << limit << " descriptors: " << line;
        }
    }
    Teller t({"--pin-delay-ms", "100"});
    EXPECT_EQ(t.ask("pin 11111"), "refused: wrong-pin wrong PIN\n");
    EXPECT_EQ(t.ask("pin 11111"), "refused: wrong-pin wrong PIN\n");
}

// An object of another user's in the table's place: the store cannot be
// used, whatever the PIN, and no try counts; once it is gone the teller
// counts with the others.
TEST(TellerRefusedTable, SquattedByAnotherUserCountsNoTry) {
    ASSERT_TRUE(module_path_set);
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's object";
    const std::string path = "/dev/shm/TERV-" + std::to_string(geteuid());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchown(fd, 12345, 12345), 0);
    close(fd);
    Teller first({"--pin-delay-ms", "100"});
    for (const char* pin : {oms_pin, "11111", "11111", "11111", oms_pin})
        EXPECT_EQ(first.ask(std::string("pin ") + pin).rfind(
                      "refused: store-unavailable the account store cannot be used now: " + path, 0),
                  0u);
    // Once the table can be had, the teller that started without it joins
    // the shared count: its wrong PINs count in the others.
    ASSERT_EQ(unlink(path.c_str()), 0);
    std::string answer;
    for (int i = 0; i < 100; ++i) {
        usleep(20000);  // the library tries again after a refusal at most every 100 ms
        answer = first.ask("pin 11111");
        if (answer.rfind("refused: store-unavailable", 0) != 0) break;
    }
    EXPECT_EQ(answer, "refused: wrong-pin wrong PIN\n");
    EXPECT_EQ(first.ask("pin 11111"), "refused: wrong-pin wrong PIN\n");
    Teller second({"--pin-delay-ms", "100"});
    EXPECT_EQ(second.ask("pin 11111"),
              "refused: wrong-pin wrong PIN; 3 in the last hour, so the next try waits 100 ms\n");
    EXPECT_EQ(second.ask(std::string("pin ") + oms_pin), "welcome Oms Tulve\n");
}

const terv::SharedTable* map_table() {
    std::string path = TERV_TABLE_PATH_PREFIX + std::to_string(geteuid());
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* p = mmap(nullptr, sizeof(terv::SharedTable), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<const terv::SharedTable*>(p);
}

// Another front end of the user that updates Oms Tulve for ever, storing
// the same text in both balances; stopped by stop_holding_lock while it
// holds the entry's writer lock.
int paired_writer() {
    for (unsigned i = 1;; ++i) {
        std::string n = std::to_string(i % 100000);
        store(oms_pin, n.c_str(), n.c_str());
        if (i == 1) {
            printf("attached\n");
            fflush(stdout);
        }
    }
}

bool stop_holding_lock(Child& writer, const terv::SharedTable* t) {
    for (int tries = 0; tries < 200000; ++tries) {
        usleep(static_cast<useconds_t>(tries % 97));
        kill(writer.pid(), SIGSTOP);
        waitpid(writer.pid(), nullptr, WUNTRACED);
        if (__atomic_load_n(&t->entries[1].owner, __ATOMIC_ACQUIRE) != 0) return true;
        kill(writer.pid(), SIGCONT);
    }
    return false;
}

// A front end stopped while it holds the customer's entry lock makes the
// library's writers wait for it as long as it is stopped. The teller's
// transaction is refused after its two seconds, and is then never carried
// out, not even once that front end goes; one it can finish in time is done.
TEST_F(TellerTest, AStoppedWriterMakesATransactionRefusedAndNeverDoneLater) {
    alarm(60);  // without the bound, the teller's answer would never come
    const terv::SharedTable* t = map_table();
    ASSERT_NE(t, nullptr);
    Teller teller;
    ASSERT_EQ(teller.ask("pin 29058"), "welcome Oms Tulve\n");
    {
        Child writer(paired_writer);
        ASSERT_EQ(writer.read_line(), "attached");
        ASSERT_TRUE(stop_holding_lock(writer, t)) << "the writer was never stopped holding the lock";
        EXPECT_EQ(teller.ask("deposit checking 1"),
                  "refused: busy another program of yours holds this customer's record (it may be "
                  "stopped); nothing was done, try again\n");
        // The writer dies holding the lock, which the next writer takes over:
        // a deposit left waiting would now go through.
        writer.kill_now();
        EXPECT_EQ(writer.wait(), 128 + SIGKILL);
    }
    std::string stored = stored_balances(oms_pin);
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(stored_balances(oms_pin), stored) << "a refused deposit was made after all";
    }
    // The entry takes the teller's updates again.
    store(oms_pin, "5.00", "6.00");
    EXPECT_EQ(teller.ask("deposit checking 1", 2), balances("6.00", "6.00"));
    {
        // Stopped, then going on within the teller's two seconds: the
        // deposit waits for it and is made.
        Child writer(paired_writer);
        ASSERT_EQ(writer.read_line(), "attached");
        ASSERT_TRUE(stop_holding_lock(writer, t)) << "the writer was never stopped holding the lock";
        teller.child().send("deposit savings 1\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::string before = stored_balances(oms_pin);
        kill(writer.pid(), SIGCONT);
        std::string checking = teller.child().read_line(), savings = teller.child().read_line();
        writer.kill_now();
        writer.wait();
        // Made on the writer's balances of the moment: savings one more than checking.
        ASSERT_EQ(checking.rfind("checking ", 0), 0u) << checking;
        ASSERT_EQ(savings.rfind("savings ", 0), 0u) << savings;
        EXPECT_EQ(std::stod(savings.substr(8)), std::stod(checking.substr(9)) + 1) << before;
    }
    munmap(const_cast<terv::SharedTable*>(t), sizeof *t);
    alarm(0);
}

}  // namespace

namespace {

// The refusal codes are one list (refusal.h): the manual page's table of
// them ("### Refusal codes", a term per code) and --help give that list,
// in its order.
TEST(TellerManual, RefusalCodesAreTheOneList) {
    std::vector<std::string> listed;
    for (size_t i = 0; i < teller::code_spelling_count; ++i) listed.push_back(teller::code_spellings[i].word);
    FILE* page = fopen(TELLER_MAN_PAGE, "re");
    ASSERT_NE(page, nullptr) << TELLER_MAN_PAGE;
    std::vector<std::string> in_page;
    bool in_table = false;
    char line[512];
    while (fgets(line, sizeof line, page) != nullptr) {
        std::string text = line;
        if (text.rfind("#", 0) == 0) in_table = text == "### Refusal codes\n";
        else if (in_table && text.rfind("**", 0) == 0) in_page.push_back(text.substr(2, text.find("**", 2) - 2));
    }
    fclose(page);
    EXPECT_EQ(in_page, listed);
    int code = -1;
    std::string help = shell(teller_cmd + " --help", &code);
    std::vector<std::string> in_help;
    for (const std::string& word : listed)
        if (help.find("\n  " + word + " ") != std::string::npos) in_help.push_back(word);
    EXPECT_EQ(in_help, listed);
}

}  // namespace

namespace {

// terv-hold's manners, and its refusal when the table cannot be had (here
// an object of the user's own that others may read): it says why and ends.
TEST(TervHold, MannersAndARefusedTable) {
    ASSERT_TRUE(module_path_set);
    const std::string hold = std::string("'") + TERV_HOLD_PATH + "'";
    int code = -1;
    std::string out = shell(hold + " --help 2>/dev/null", &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out.rfind("usage: terv-hold\n", 0), 0u) << out;
    EXPECT_NE(out.find("systemctl --user enable --now terv-hold"), std::string::npos) << out;
    out = shell(hold + " --version", &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "terv-hold (TERV) " TERV_PROJECT_VERSION "\n");
    out = shell(hold + " --bogus 2>&1 >/dev/null", &code);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(out.rfind("terv-hold: unknown option '--bogus'\n", 0), 0u) << out;
    // Every usage error names the first word it cannot take.
    const struct {
        const char* args;
        const char* said;
    } usage_errors[] = {
        {"extra", "unexpected argument 'extra'"},
        {"--major x", "unknown option '--major'"},
        {"--help more", "unexpected argument 'more'"},
        {"--version --help", "unexpected argument '--help'"},
        {"-x extra", "unknown option '-x'"},
    };
    const struct {
        const char* args;
        int code;
        const char* said;
    } unwritable[] = {
        {"--help 2>&1 >/dev/full", 1, "terv-hold: cannot write the help: No space left on device\n"},
        {"--version 2>&1 >/dev/full", 1,
         "terv-hold: cannot write the version: No space left on device\n"},
        {"2>&1 >&-", 2, "terv-hold: standard output is closed; nothing to serve\n"},
    };
    for (const auto& c : unwritable) {
        out = shell(hold + " " + c.args, &code);
        EXPECT_EQ(code, c.code) << c.args;
        EXPECT_EQ(out, c.said) << c.args;
    }
    for (const auto& error : usage_errors) {
        out = shell(hold + " " + error.args + " 2>&1 >/dev/null", &code);
        EXPECT_EQ(code, 2) << error.args;
        EXPECT_EQ(out, std::string("terv-hold: ") + error.said +
                           "\nusage: terv-hold\n       terv-hold --help | --version\n")
            << error.args;
    }
    const std::string path = "/dev/shm/TERV-" + std::to_string(geteuid());
    ASSERT_TRUE(plant_readable_object(path));
    out = shell(hold + " 2>&1 </dev/null", &code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, "terv-hold: the table cannot be had: " + path +
                       " is open to others (mode 0640); not used\n");
    ASSERT_EQ(unlink(path.c_str()), 0);
}

}  // namespace
