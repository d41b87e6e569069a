// However a process ends, it waits for nobody and keeps nobody waiting; and a
// process forked while another thread makes the first call holds nothing.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "../src/core/shared_table.h"  // for the repair count
#include "support/child_process.h"
#include "support/records.h"
#include "support/sanitizers.h"
#include "support/user_dirs.h"

// ThreadSanitizer cannot follow a fork taken while other threads run, and it
// reports on its own the exit() from a signal handler that a test makes on
// purpose (the soak test covers both ways of ending under it).

using namespace terv_test;

namespace {


// Waits up to `seconds` for the child to end; kills it (and fails) if it does not.
int wait_or_kill(Child& child, double seconds, const char* what) {
    int code = child.wait_for(seconds);
    if (code < 0) ADD_FAILURE() << what << " did not end within " << seconds << " s";
    return code;  // the Child kills a child still running when it goes
}

// An update with both balances set to the digits of n; no allocation, so
// that exit from a signal handler can interrupt it anywhere.
void update_both(const char* pin, unsigned n) {
    ATM_CUSTOMER c;
    memset(&c, 0, sizeof c);
    memcpy(c.pin_number, pin, strlen(pin));
    char digits[9] = {};
    int len = 0;
    do digits[len++] = static_cast<char>('0' + n % 10); while ((n /= 10) != 0 && len < 8);
    memcpy(c.checking_balance, digits, sizeof digits);
    memcpy(c.savings_balance, digits, sizeof digits);
    ATM(ATM_UPDATE, &c);
}

// The table of this user as this process maps it, read-only.
const terv::SharedTable* map_table() {
    int fd = open(fallback_table_path(geteuid()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* p = mmap(nullptr, sizeof(terv::SharedTable), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<const terv::SharedTable*>(p);
}

// exit from a signal handler while the interrupted code is inside an update:
// the process ends, and the next writer finishes or drops that update.
TEST(Ending, ExitFromSignalHandlerDuringUpdates) {
    SKIP_UNDER_TSAN("it reports the exit() called from a signal handler itself");
    ASSERT_EQ(text(query("29058").last_name, 20), "Tulve");  // this process keeps the table
    for (int round = 0; round < 20; ++round) {
        Child writer([round] {
            signal(SIGALRM, [](int) { exit(0); });
            struct itimerval t = {{0, 0}, {0, 1000 + 700 * round}};
            setitimer(ITIMER_REAL, &t, nullptr);
            for (unsigned i = 0;; ++i) update_both("29058", i);
            return 1;
        });
        ASSERT_EQ(wait_or_kill(writer, 10, "a writer exiting from its signal handler"), 0)
            << "round " << round;
    }
    // Every round's last update is whole or not there at all, and the entry
    // takes new updates.
    ATM_CUSTOMER c = query("29058");
    EXPECT_EQ(text(c.checking_balance, 9), text(c.savings_balance, 9));
    update_both("29058", 777);
    EXPECT_EQ(text(query("29058").checking_balance, 9), "777");
    const terv::SharedTable* t = map_table();
    ASSERT_NE(t, nullptr);
    printf("entry 1 was repaired %u times in 20 rounds\n", t->entries[1].repairs);
    munmap(const_cast<terv::SharedTable*>(t), sizeof *t);
}

// The same, where the program's own exit handlers update the entry too (a
// handler registered before or after the first call, so that it runs after
// or before the library's own): an exit handler's update that finds the
// lock held by the update its signal interrupted gives up instead of
// waiting for it for ever.
TEST(Ending, ExitHandlerThatUpdatesAfterTheSignalDoesNotHang) {
    SKIP_UNDER_TSAN("it reports the exit() called from a signal handler itself");
    ASSERT_EQ(text(query("29058").last_name, 20), "Tulve");  // this process keeps the table
    const terv::SharedTable* t = map_table();
    ASSERT_NE(t, nullptr);
    const uint32_t repairs_before = t->entries[1].repairs;
    int round = 0;
    // At least 40 rounds, and more while no signal has landed inside an
    // update (the entry's lock then stays behind and is taken over).
    for (; round < 40 || (t->entries[1].repairs == repairs_before && round < 400); ++round) {
        const bool handler_first = round % 2 == 0;
        Child writer([round, handler_first] {
            auto save = [] { update_both("29058", 5); };
            if (handler_first) atexit(save);
            update_both("29058", 1);  // attaches
            if (!handler_first) atexit(save);
            signal(SIGALRM, [](int) { exit(0); });
            struct itimerval timer = {{0, 0}, {0, 1000 + 37 * (round % 50)}};
            setitimer(ITIMER_REAL, &timer, nullptr);
            for (unsigned i = 0;; ++i) update_both("29058", i);
            return 1;
        });
        ASSERT_EQ(wait_or_kill(writer, 10, "a writer whose exit handler updates"), 0)
            << "round " << round;
        // The next update takes a lock left behind over and is stored whole
        // (update_both writes the digits lowest first).
        update_both("29058", 700u + static_cast<unsigned>(round));
        std::string digits = std::to_string(700 + round);
        std::reverse(digits.begin(), digits.end());
        ATM_CUSTOMER c = query("29058");
        EXPECT_EQ(text(c.checking_balance, 9), digits) << "round " << round;
        EXPECT_EQ(text(c.savings_balance, 9), digits) << "round " << round;
    }
    EXPECT_GT(t->entries[1].repairs, repairs_before) << "no signal landed inside an update";
    printf("%d rounds, entry 1 repaired %u times\n", round, t->entries[1].repairs - repairs_before);
    munmap(const_cast<terv::SharedTable*>(t), sizeof *t);
}

// ---- calls made by signal handlers ----------------------------------------------

void on_signal(int sig, void (*handler)(int)) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);  // async-signal-safe
}

// What the threads and handlers of one child below share.
namespace nested {
const terv::SharedTable* table = nullptr;
std::atomic<bool> holding{false};  // a handler caught the sibling holding the lock of entry 1
std::atomic<bool> release{false};  // the sibling's handler may return
std::atomic<int> served{-1};       // the nested update: -1 not done yet, 0 did nothing, 1 stored
std::atomic<bool> served_after_release{false};

// On the sibling: when it holds the lock of entry 1 (nobody else writes it
// yet), keeps it held until told.
void hold_if_inside(int) {
    if (__atomic_load_n(&table->entries[1].owner, __ATOMIC_ACQUIRE) == 0) return;
    const int saved_errno = errno;
    holding = true;
    while (!release) sleep_ms(1);
    errno = saved_errno;
}

// On the waiting thread: an update of the entry its own update waits for.
void update_in_handler(int) {
    const int saved_errno = errno;
    ATM_CUSTOMER c;
    memset(&c, 0, sizeof c);
    memcpy(c.pin_number, "29058", 6);
    memcpy(c.checking_balance, "7.77", 5);
    memcpy(c.savings_balance, "7.77", 5);
    ATM(ATM_UPDATE, &c);
    served_after_release = release.load();
    served = c.first_name[0] != 0 ? 1 : 0;
    errno = saved_errno;
}
}  // namespace nested

// A signal handler updates an entry while its thread waits for that entry's
// lock, which a sibling thread holds (held up in a handler of its own), and
// the sibling lets go after let_go_ms. The child's exit code: 0 when the
// handler's update was still waiting at early_ms and then stored (stored
// true) or had given up by the time the sibling let go (stored false);
// 10-12 for a set-up that failed, 20 + served for a nested update that gave
// up before early_ms, 30 + served for one that did not end as expected.
int nested_update_child(long early_ms, long let_go_ms, bool stored) {
    using namespace nested;
    update_both("29058", 1);  // attaches
    table = map_table();
    if (table == nullptr) return 10;
    on_signal(SIGUSR1, hold_if_inside);
    on_signal(SIGUSR2, update_in_handler);
    std::atomic<bool> stop{false};
    std::thread sibling([&] {
        for (unsigned i = 2; !stop; ++i) update_both("29058", i);
    });
    for (int tries = 0; !holding && tries < 200000; ++tries) {
        pthread_kill(sibling.native_handle(), SIGUSR1);
        usleep(static_cast<useconds_t>(tries % 50));
    }
    if (!holding) {
        release = stop = true;
        sibling.join();
        return 11;  // the sibling was never caught holding the lock
    }
    std::atomic<bool> waiter_done{false};
    std::thread waiter([&] {
        update_both("29058", 424242);
        waiter_done = true;
    });
    sleep_ms(30);  // the waiter waits for the sibling's lock now
    if (waiter_done) return 12;
    pthread_kill(waiter.native_handle(), SIGUSR2);
    sleep_ms(early_ms);
    const int early = served;  // still waiting (-1) as it should, or given up (0)
    sleep_ms(let_go_ms - early_ms);
    const int before_let_go = served;
    release = stop = true;
    sibling.join();
    waiter.join();
    printf("nested update: %d at %ld ms, %d at %ld ms, %d after the sibling let go\n", early,
           early_ms, before_let_go, let_go_ms, served.load());
    if (early != -1) return 20 + early;
    if (stored) return served == 1 && served_after_release ? 0 : 30 + served;
    return before_let_go == 0 && served == 0 ? 0 : 30 + served;
}

// The handler's update waits, as any update does, and is stored when the
// sibling lets go within its short wait; it is not dropped for the lock's
// being its process's.
TEST(NestedCall, UpdateWaitsForASiblingThreadsLock) {
    Child child([] { return nested_update_child(10, 20, true); });
    EXPECT_EQ(wait_or_kill(child, 20, "the child with a nested update"), 0)
        << child.read_all() << "(10-12: set-up; 20: the nested update was dropped)";
}

// A sibling that keeps its lock far beyond the handler's short wait (a
// tenth of a second): the handler's update gives up, storing nothing, and
// the update it interrupted goes on once the sibling lets go.
TEST(NestedCall, UpdateGivesUpWhenTheSiblingKeepsItsLock) {
    Child child([] { return nested_update_child(10, 600, false); });
    EXPECT_EQ(wait_or_kill(child, 20, "the child with a nested update"), 0)
        << child.read_all() << "(10-12: set-up; 20: dropped at once; 3x: still waiting)";
}

// What the two threads and handlers of the child below share.
namespace crossed {
const terv::SharedTable* table = nullptr;
const char* const pins[2] = {"80617", "29058"};  // entry 0, entry 1
thread_local int entry_here = -1;  // the entry this thread updates: 0 or 1
std::atomic<bool> holding[2] = {false, false};  // caught holding the lock of its entry
std::atomic<bool> go{false};
std::atomic<int> stored{0}, stored_nothing{0};  // the handlers' updates

// On thread i, caught holding the lock of entry i (nobody else writes it
// yet): waits for the other to be caught too, then updates the other entry.
void update_the_other(int) {
    const int i = entry_here;
    if (i < 0 || __atomic_load_n(&table->entries[i].owner, __ATOMIC_ACQUIRE) == 0) return;
    const int saved_errno = errno;
    holding[i] = true;
    while (!go) sleep_ms(1);
    ATM_CUSTOMER c;
    memset(&c, 0, sizeof c);
    memcpy(c.pin_number, pins[1 - i], 6);
    memcpy(c.checking_balance, "5.55", 5);
    memcpy(c.savings_balance, "5.55", 5);
    ATM(ATM_UPDATE, &c);
    ++(c.first_name[0] != 0 ? stored : stored_nothing);
    errno = saved_errno;
}

// Signals thread t until it is caught holding its entry's lock.
bool catch_holding(std::thread& t, int i) {
    for (int tries = 0; !holding[i] && tries < 200000; ++tries) {
        pthread_kill(t.native_handle(), SIGUSR1);
        usleep(static_cast<useconds_t>(tries % 50));
    }
    return holding[i];
}
}  // namespace crossed

// Two threads, each caught in the middle of an update of its own entry,
// whose handlers then each update the entry the other thread holds: each
// handler's update waits for a lock that only the other's return would
// free. Neither waits for good: at least one gives up after its short wait,
// storing nothing (said once in the system log), the interrupted updates go
// on, and another process's updates of both customers are stored soon.
TEST(NestedCall, CrossedHandlerUpdatesDoNotDeadlock) {
    const std::string log = std::string(P_tmpdir) + "/terv-crossed-" + std::to_string(getpid());
    unlink(log.c_str());
    Child child([log] {
        using namespace crossed;
        setenv("TERV_TEST_SYSLOG", log.c_str(), 1);  // see syslog_capture.c
        update_both(pins[0], 1);  // attaches
        table = map_table();
        if (table == nullptr) return 10;
        on_signal(SIGUSR1, update_the_other);
        std::atomic<bool> stop{false};
        std::thread threads[2];
        for (int i = 0; i < 2; ++i) {
            threads[i] = std::thread([&stop, i] {
                entry_here = i;
                for (unsigned n = 2; !stop; ++n) update_both(pins[i], n);
            });
        }
        const bool caught = catch_holding(threads[0], 0) && catch_holding(threads[1], 1);
        go = true;
        int code = caught ? 0 : 11;
        for (const char* pin : pins) {
            Child other({ATM_TOOL_PATH, "update", pin, "6.66", "6.66"});
            int got = other.wait_for(5);
            if (code == 0 && got != 0) code = got < 0 ? 12 : 13;  // hung, or stored nothing
        }
        stop = true;
        for (std::thread& t : threads) t.join();
        printf("handlers' updates: %d stored, %d stored nothing\n", stored.load(),
               stored_nothing.load());
        return code != 0 ? code : stored_nothing == 0 ? 14 : 0;
    });
    EXPECT_EQ(wait_or_kill(child, 30, "the child whose handlers cross"), 0)
        << child.read_all()
        << "(11: never caught holding; 12: another process's update hung; 13: it stored "
           "nothing; 14: no handler's update gave up)";
    std::string text;
    if (FILE* f = fopen(log.c_str(), "re")) {
        for (int ch; (ch = fgetc(f)) != EOF;) text += static_cast<char>(ch);
        fclose(f);
    }
    unlink(log.c_str());
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("stored nothing", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u) << text;
}

// Where the first call is when the signal comes.
enum class SignalAt { choice_lock, anywhere };

struct SignalCase {
    const char* name;
    SignalAt at;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

namespace first_call {
volatile sig_atomic_t inside = 0;  // the first call has begun and not yet returned
std::atomic<int> during{-1};       // whether the handler ran inside it
std::atomic<int> served{-1};       // the handler's query: 0 refused, 1 served

void query_in_handler(int) {
    const int saved_errno = errno;  // the first call may set it (a handler keeps it)
    const int in = inside;
    ATM_CUSTOMER c = query("29058");
    // (No allocation here: the first call may be inside malloc.)
    if (c.first_name[0] != 0 && memcmp(c.last_name, "Tulve", 6) != 0) {
        errno = saved_errno;
        return;  // served wrongly: stays -1
    }
    during = in;
    served = c.first_name[0] != 0 ? 1 : 0;
    errno = saved_errno;
}

// The first call of this process, with the handler installed.
ATM_CUSTOMER first_query() {
    inside = 1;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    ATM_CUSTOMER c = query("29058");
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    inside = 0;
    return c;
}
}  // namespace first_call

class HandlerDuringFirstCall : public ::testing::TestWithParam<SignalCase> {};

// A signal handler calls ATM while its own thread is in its first call,
// attaching: the handler's call returns at once, a refusal (the attach it
// interrupted cannot finish before the handler returns); the first call
// then attaches as usual.
TEST_P(HandlerDuringFirstCall, IsARefusalNotAHang) {
    const SignalAt at = GetParam().at;
    int refused = 0, rounds = at == SignalAt::anywhere ? 300 : 3;
    for (int round = 0; round < rounds; ++round) {
        Child child([at, round] {
            using namespace first_call;
            on_signal(SIGALRM, query_in_handler);
            int blocker = -1;
            std::thread helper;
            if (at == SignalAt::choice_lock) {
                // The first call waits for the place's choice lock, which this
                // open keeps for a while.
                blocker = open(fallback_table_path(geteuid()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                struct flock fl = {};
                fl.l_type = F_WRLCK;
                fl.l_whence = SEEK_SET;
                fl.l_start = 1;  // the choice byte
                fl.l_len = 1;
                if (blocker < 0 || fcntl(blocker, F_OFD_SETLK, &fl) != 0) return 10;
                const pthread_t caller = pthread_self();
                helper = std::thread([caller, blocker] {
                    sleep_ms(50);
                    pthread_kill(caller, SIGALRM);
                    sleep_ms(100);
                    close(blocker);
                });
            } else {
                struct itimerval timer = {{0, 0}, {0, 1 + 2 * (round % 150)}};
                setitimer(ITIMER_REAL, &timer, nullptr);
            }
            ATM_CUSTOMER c = first_query();
            if (helper.joinable()) helper.join();
            for (int i = 0; i < 1000 && served < 0; ++i) sleep_ms(1);  // a timer not yet fired
            if (served < 0) return 11;  // the handler's call never returned, or served wrongly
            if (during == 1 && at == SignalAt::choice_lock && served != 0) return 12;
            if (text(c.last_name, 20) != "Tulve") return 13;  // the first call itself
            return during == 1 && served == 0 ? 1 : 0;  // 1: a refusal, as it should be
        });
        int code = wait_or_kill(child, 10, "a child whose handler calls ATM in its first call");
        ASSERT_TRUE(code == 0 || code == 1) << "round " << round << ": exit " << code
                                            << " (11: the handler's call never returned)";
        refused += code;
    }
    if (at == SignalAt::choice_lock) {
        EXPECT_EQ(refused, rounds) << "the handler did not come during the attach";
    }
    printf("%d of %d handlers came during the attach and were refused\n", refused, rounds);
}

INSTANTIATE_TEST_SUITE_P(Steps, HandlerDuringFirstCall,
                         ::testing::Values(SignalCase{"waiting_for_choice_lock", SignalAt::choice_lock},
                                           SignalCase{"anywhere", SignalAt::anywhere}),
                         [](const auto& tested) { return std::string(tested.param.name); });

// client-a | client-b, both using ATM, client-a exiting with output unread
// while client-b updates before it reads: both finish.
TEST(Ending, PipelineOfTwoClientsFinishes) {
    const std::string line =
        std::string(ATM_TOOL_PATH) + " flood 29058 | " + ATM_TOOL_PATH + " drain 29058 5.00 6.00";
    Child pipeline([&] {
        setpgid(0, 0);  // so that a stuck pipeline can be killed as a whole
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        return 127;
    });
    pipeline.close_input();
    int code = wait_or_kill(pipeline, 20, "the pipeline");
    if (code < 0) kill(-pipeline.pid(), SIGKILL);
    EXPECT_EQ(code, 0);
    // The drain updated, then read the flood's 64 KiB and its record line.
    EXPECT_EQ(pipeline.read_all(), "Oms|Tulve|29058|5.00|6.00\ndrained 65565\n");  // 64 KiB + 29
}

// Short-lived processes come and go next to an updater; a writer stopped
// elsewhere holds an entry lock. No exit waits on it, and the updater keeps
// its pace (its slowest call is printed, not asserted).
TEST(Ending, ExitsWaitForNoLock) {
    ASSERT_EQ(text(query("29058").last_name, 20), "Tulve");
    std::atomic<bool> stop{false};
    std::atomic<int64_t> slowest_ns{0}, updates{0};
    std::thread updater([&] {
        ATM_CUSTOMER c = query("80617");
        set_text(c.checking_balance, "1.00");
        while (!stop) {
            auto t0 = std::chrono::steady_clock::now();
            ATM(ATM_UPDATE, &c);
            int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - t0)
                          .count();
            if (ns > slowest_ns) slowest_ns = ns;
            ++updates;
        }
    });
    int clients = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
         std::chrono::steady_clock::now() < until; ++clients) {
        Child client({ATM_TOOL_PATH, "query", "80617"});
        client.close_input();
        ASSERT_EQ(wait_or_kill(client, 10, "a short-lived client"), 0);
    }
    stop = true;
    updater.join();
    printf("%lld updates next to %d short-lived clients; slowest update %.1f us\n",
           static_cast<long long>(updates.load()), clients,
           static_cast<double>(slowest_ns.load()) / 1e3);
    fflush(stdout);  // before the fork below, or the child writes it again

    // A writer of entry 1 stopped while it holds the entry's lock: stopped
    // until another writer of that entry cannot get through.
    // It says when it has attached: a stop inside its first call could land
    // while it holds the place's choice lock, which is not the case tried here.
    Child writer([] {
        update_both("29058", 0);
        printf("attached\n");
        fflush(stdout);
        for (unsigned i = 1;; ++i) update_both("29058", i);
        return 1;
    });
    ASSERT_EQ(writer.read_line(), "attached");
    // The lock is held for a small part of each update: stop the writer
    // until the table shows it holding the lock of entry 1 (in some 3 % of
    // tries on an idle machine, fewer on a busy one, where the writer is
    // often not running at all).
    const terv::SharedTable* t = map_table();
    ASSERT_NE(t, nullptr);
    bool stopped_inside = false;
    int tries = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !stopped_inside && std::chrono::steady_clock::now() < until; ++tries) {
        usleep(static_cast<useconds_t>(tries % 97));  // let it run on to another instant
        kill(writer.pid(), SIGSTOP);
        waitpid(writer.pid(), nullptr, WUNTRACED);
        stopped_inside = __atomic_load_n(&t->entries[1].owner, __ATOMIC_ACQUIRE) != 0;
        if (!stopped_inside) kill(writer.pid(), SIGCONT);
    }
    ASSERT_TRUE(stopped_inside) << "the writer was never stopped holding the lock";
    // It does hold it: another writer of entry 1 cannot get through.
    Child probe({ATM_TOOL_PATH, "update", "29058", "9", "9"});
    probe.close_input();
    EXPECT_LT(probe.wait_for(0.3), 0);
    // (A query of entry 1 itself does not wait either; see concurrency_test.)
    Child client({ATM_TOOL_PATH, "update", "80617", "2.00", "3.00"});
    client.close_input();
    EXPECT_EQ(wait_or_kill(client, 10, "a client next to a stopped writer"), 0);
    kill(writer.pid(), SIGCONT);
    writer.kill_now();
    munmap(const_cast<terv::SharedTable*>(t), sizeof *t);
}

// Where the fork lands in the first call of another thread.
enum class ForkAt { choice_lock, holders_lock, anywhere };

struct ForkCase {
    const char* name;
    ForkAt at;
};

void PrintTo(const ForkCase& c, std::ostream* os) { *os << c.name; }

class ForkDuringFirstCall : public ::testing::TestWithParam<ForkCase> {};

// Occurrences of "/TERV" in what fd reads to its end, across reads too.
int count_names_in(int fd) {
    static const char needle[] = "/TERV";
    const size_t len = sizeof needle - 1;
    char buf[4096 + sizeof needle];
    size_t kept = 0;
    int n = 0;
    for (;;) {
        ssize_t got = read(fd, buf + kept, sizeof buf - kept - 1);
        if (got <= 0) return n;
        size_t end = kept + static_cast<size_t>(got);
        buf[end] = 0;
        for (const char* p = buf; (p = strstr(p, needle)) != nullptr; p += len) ++n;
        kept = end < len - 1 ? end : len - 1;  // a name cut between two reads
        memmove(buf, buf + end - kept, kept);
    }
}

// Descriptors and mappings of this process that name a table object. Runs
// in the child of a fork taken while other threads ran, so it allocates
// nothing: another thread may have held the allocator's lock at the fork.
int table_references() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[32] = "/proc/self/fd/", target[256];
        char digits[8];
        int d = 0;
        for (int v = fd; d == 0 || v != 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
        for (size_t at = strlen(link); d > 0;) link[at++] = digits[--d];
        ssize_t len = readlink(link, target, sizeof target - 1);
        if (len <= 0) continue;
        target[len] = 0;
        if (strstr(target, "/TERV") != nullptr) ++n;
    }
    int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) return 100;  // counted as references: the check fails, not passes
    n += count_names_in(maps);
    close(maps);
    return n;
}

// The test widens a step of the first call by keeping a lock the call
// needs for a while; meanwhile another thread forks. The child must hold
// nothing of the parent's.
TEST_P(ForkDuringFirstCall, ChildHoldsNothing) {
    SKIP_UNDER_TSAN("it does not support a fork while other threads run");
    const ForkAt at = GetParam().at;
    for (int round = 0; round < (at == ForkAt::anywhere ? 50 : 3); ++round) {
        Child parent([at, round] {
            setpgid(0, 0);  // so that a stuck parent goes with its child
            int blocker = -1;
            if (at != ForkAt::anywhere) {
                blocker = open(fallback_table_path(geteuid()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                struct flock fl = {};
                fl.l_type = F_WRLCK;
                fl.l_whence = SEEK_SET;
                fl.l_start = at == ForkAt::choice_lock ? 1 : 0;  // choice byte, holders byte
                fl.l_len = 1;
                if (blocker < 0 || fcntl(blocker, F_OFD_SETLK, &fl) != 0) return 10;
            }
            std::thread first_call([] { (void)query("29058"); });
            if (at != ForkAt::anywhere) usleep(50000);  // the call is waiting for the lock now
            else usleep(static_cast<useconds_t>(round * 20));
            std::thread release([blocker] {
                if (blocker < 0) return;
                usleep(100000);
                close(blocker);
            });
            int result[2];
            if (pipe(result) != 0) return 11;
            pid_t pid = fork();
            if (pid < 0) return 13;
            if (pid == 0) {
                char n = static_cast<char>(table_references());
                _exit(write(result[1], &n, 1) == 1 ? 0 : 1);
            }
            char n = 99;
            if (read(result[0], &n, 1) != 1) return 12;
            waitpid(pid, nullptr, 0);
            first_call.join();
            release.join();
            // A widened holders lock may have made the first call a refusal
            // (the blocker left no table); the retry after it must attach.
            bool attached = false;
            for (int i = 0; i < 300 && !attached; ++i) {
                attached = query("29058").first_name[0] != 0;
                if (!attached) usleep(10000);
            }
            return n == 0 && attached ? 0 : 20 + n;
        });
        int code = wait_or_kill(parent, 20, "the forking parent");
        if (code < 0) kill(-parent.pid(), SIGKILL);
        ASSERT_EQ(code, 0) << "round " << round
                           << (code >= 20 ? ": the child held table references" : "");
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, ForkDuringFirstCall,
                         ::testing::Values(ForkCase{"waiting_for_choice_lock", ForkAt::choice_lock},
                                           ForkCase{"waiting_for_holders_lock", ForkAt::holders_lock},
                                           ForkCase{"anywhere", ForkAt::anywhere}),
                         [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
