// Whole entries under concurrency and crashes, with real processes: writers
// store paired balances (checking and savings the same text), so a reader
// that ever sees two different texts has seen a mix of two updates.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../src/core/shared_table.h"
#include "support/child_process.h"
#include "support/records.h"

using namespace terv_test;

namespace {

const char* const pins[] = {"80617", "29058"};

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

constexpr int64_t one_second = 1000000000;

// Counters that forked processes add to, in memory they all share.
struct Tally {
    uint64_t calls;
    uint64_t mixed;
    int64_t slowest_ns;
    uint32_t stop;
};

Tally* shared_tally() {
    void* p = mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) Tally{};
}

bool stopped(const Tally* t) { return __atomic_load_n(&t->stop, __ATOMIC_RELAXED) != 0; }

void add(Tally* t, uint64_t calls, uint64_t mixed, int64_t slowest) {
    __atomic_fetch_add(&t->calls, calls, __ATOMIC_RELAXED);
    __atomic_fetch_add(&t->mixed, mixed, __ATOMIC_RELAXED);
    int64_t seen = __atomic_load_n(&t->slowest_ns, __ATOMIC_RELAXED);
    while (slowest > seen &&
           !__atomic_compare_exchange_n(&t->slowest_ns, &seen, slowest, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
    }
}

void store_pair(int entry, unsigned value) {
    ATM_CUSTOMER c;
    memset(&c, 0, sizeof c);
    set_text(c.pin_number, pins[entry]);
    // Lengths vary, so texts are also cut short over longer old ones.
    snprintf(reinterpret_cast<char*>(c.checking_balance), 9, "%u", value % 100000000u);
    memcpy(c.savings_balance, c.checking_balance, 9);
    ATM(ATM_UPDATE, &c);
}

bool paired(const ATM_CUSTOMER& c) { return text(c.checking_balance, 9) == text(c.savings_balance, 9); }

// Queries until told to stop; counts mixed entries and the slowest call.
void read_until_stopped(Tally* t) {
    uint64_t calls = 0, mixed = 0;
    int64_t slowest = 0;
    for (unsigned i = 0; !stopped(t); ++i) {
        int64_t start = now_ns();
        ATM_CUSTOMER c = query(pins[i % 2]);
        slowest = std::max(slowest, now_ns() - start);
        mixed += !paired(c);
        ++calls;
    }
    add(t, calls, mixed, slowest);
}

void write_until_stopped(Tally* t, unsigned seed) {
    uint64_t calls = 0;
    int64_t slowest = 0;
    for (unsigned v = seed; !stopped(t); v += 7) {
        int64_t start = now_ns();
        store_pair(v % 2, v);
        slowest = std::max(slowest, now_ns() - start);
        ++calls;
    }
    add(t, calls, 0, slowest);
}

// The table object itself, mapped read-only: what its entries hold now.
const terv::SharedTable* map_table() {
    std::string path = TERV_TABLE_PATH_PREFIX + std::to_string(geteuid());
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return nullptr;
    void* p = mmap(nullptr, sizeof(terv::SharedTable), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<const terv::SharedTable*>(p);
}

// How often a writer took an entry's lock over from a dead one.
uint32_t repairs_so_far() {
    const terv::SharedTable* t = map_table();
    if (t == nullptr) return 0;
    uint32_t n = 0;
    for (const terv::SharedEntry& e : t->entries) n += __atomic_load_n(&e.repairs, __ATOMIC_RELAXED);
    munmap(const_cast<terv::SharedTable*>(t), sizeof *t);
    return n;
}

// A process of this test's own running body, which dies with the test
// however the test ends.
pid_t fork_running(const std::function<void()>& body) {
    const pid_t test = getpid();
    pid_t pid = fork();
    if (pid < 0) abort();  // a pid of -1 handed to kill() would signal every process
    if (pid == 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != test) _exit(1);
        body();
        _exit(0);
    }
    return pid;
}

// Whether pid, sent SIGSTOP, has stopped within the time given.
bool stops_within(pid_t pid, int64_t limit_ns) {
    for (const int64_t start = now_ns(); now_ns() - start < limit_ns; usleep(100)) {
        int st;
        pid_t got = waitpid(pid, &st, WUNTRACED | WNOHANG);
        if (got == pid) return WIFSTOPPED(st);
        if (got != 0) return false;
    }
    return false;
}

int wait_for(pid_t pid) {
    int st;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Writers are killed at random instants, in the middle of updates too, two
// at a time so that one is often queued behind the other when it dies.
// Readers and a writer that lives throughout must never see a mixed entry
// nor wait long for a dead writer's lock.
TEST(KillLoop, KilledWritersLeaveNoMixedEntryAndNoStall) {
    constexpr int rounds = 200;
    store_pair(0, 0);  // this process holds the table throughout
    store_pair(1, 0);
    Tally* readers = shared_tally();
    Tally* survivor = shared_tally();
    ASSERT_TRUE(readers && survivor);

    std::vector<pid_t> others;
    for (int r = 0; r < 3; ++r) others.push_back(fork_running([&] { read_until_stopped(readers); }));
    others.push_back(fork_running([&] { write_until_stopped(survivor, 1); }));

    std::mt19937 rng(20261222);
    std::uniform_int_distribution<int> delay_us(0, 2000);
    int killed = 0, k = 0;
    // At least `rounds`, and more while no kill has yet caught a victim
    // holding a lock (on a loaded machine victims may start late).
    for (; k < rounds || (repairs_so_far() == 0 && k < 5 * rounds); ++k) {
        pid_t victims[2];
        for (int v = 0; v < 2; ++v) {
            victims[v] = fork_running([&] {
                for (unsigned x = 3 + static_cast<unsigned>(k + v);; x += 11) store_pair(x % 2, x);
            });
        }
        usleep(static_cast<useconds_t>(delay_us(rng)));
        kill(victims[0], SIGKILL);
        usleep(static_cast<useconds_t>(delay_us(rng) / 8));
        kill(victims[1], SIGKILL);
        for (pid_t victim : victims) killed += wait_for(victim) == 128 + SIGKILL;
    }
    __atomic_store_n(&readers->stop, 1, __ATOMIC_RELAXED);
    __atomic_store_n(&survivor->stop, 1, __ATOMIC_RELAXED);
    for (pid_t p : others) EXPECT_EQ(wait_for(p), 0);
    // The entries still take updates from this process.
    store_pair(0, 42);
    EXPECT_EQ(text(query("80617").savings_balance, 9), "42");

    EXPECT_EQ(killed, 2 * k);  // no writer died of anything else
    // Some kills landed while the victim held a lock, or this loop did not
    // test what it is for.
    uint32_t repairs = repairs_so_far();
    EXPECT_GT(repairs, 0u);
    EXPECT_EQ(readers->mixed, 0u);
    EXPECT_GT(readers->calls, 0u);
    EXPECT_GT(survivor->calls, 0u);
    // Liveness, not speed: nobody waits anywhere near a second for a dead writer.
    EXPECT_LT(readers->slowest_ns, 1000000000);
    EXPECT_LT(survivor->slowest_ns, 1000000000);
    printf("kills %d, locks taken over %u; reader calls %llu, mixed %llu, slowest %.3f ms; "
           "survivor updates %llu, slowest %.3f ms\n",
           2 * k, repairs, static_cast<unsigned long long>(readers->calls),
           static_cast<unsigned long long>(readers->mixed),
           static_cast<double>(readers->slowest_ns) / 1e6,
           static_cast<unsigned long long>(survivor->calls),
           static_cast<double>(survivor->slowest_ns) / 1e6);
}

// A writer stopped at random instants, often while it holds an entry's lock
// half-way through an update: queries of both entries still return at once,
// whole, however long it stays stopped.
TEST(StoppedWriter, ReadersNeverWaitForIt) {
    constexpr int stops = 100;
    store_pair(0, 0);
    store_pair(1, 0);
    const terv::SharedTable* table = map_table();
    ASSERT_NE(table, nullptr);
    pid_t writer = fork_running([] {
        // Records made ahead, so that most of the writer's time is spent in ATM.
        ATM_CUSTOMER records[4];
        for (int i = 0; i < 4; ++i) {
            memset(&records[i], 0, sizeof records[i]);
            set_text(records[i].pin_number, pins[i % 2]);
            set_text(records[i].checking_balance, std::to_string(1000 + i));
            set_text(records[i].savings_balance, std::to_string(1000 + i));
        }
        for (unsigned n = 0;; ++n) {
            ATM_CUSTOMER c = records[n % 4];
            ATM(ATM_UPDATE, &c);
        }
    });
    // Whatever ends this test, the writer goes with it.
    struct KillAtEnd {
        pid_t pid;
        ~KillAtEnd() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } writer_guard{writer};
    // The writer is under way (on a loaded machine it may take a while to
    // get there), so that stops can land inside its updates.
    const int64_t started = now_ns();
    while (__atomic_load_n(&table->entries[1].version, __ATOMIC_ACQUIRE) < 100) {
        ASSERT_LT(now_ns() - started, 20 * one_second) << "the writer made no updates";
        usleep(1000);
    }
    std::mt19937 rng(4242);
    std::uniform_int_distribution<int> delay_us(50, 500);
    int stopped_holding = 0, stopped = 0;
    uint64_t mixed = 0;
    int64_t slowest = 0;
    // At least `stops`, and more while none has hit the writer holding a
    // lock, for as long as a loaded machine allows.
    const int64_t stopping = now_ns();
    for (; stopped < stops ||
           (stopped_holding == 0 && stopped < 20 * stops && now_ns() - stopping < 20 * one_second);
         ++stopped) {
        usleep(static_cast<useconds_t>(delay_us(rng)));
        kill(writer, SIGSTOP);
        ASSERT_TRUE(stops_within(writer, 10 * one_second)) << "stop " << stopped;
        for (const terv::SharedEntry& e : table->entries)
            stopped_holding += __atomic_load_n(&e.owner, __ATOMIC_RELAXED) != 0;
        for (int i = 0; i < 200; ++i) {
            int64_t start = now_ns();
            ATM_CUSTOMER c = query(pins[i % 2]);
            slowest = std::max(slowest, now_ns() - start);
            mixed += !paired(c);
        }
        kill(writer, SIGCONT);
    }
    munmap(const_cast<terv::SharedTable*>(table), sizeof *table);
    EXPECT_EQ(mixed, 0u);
    // Some stops hit the writer inside its update, or this test did not test
    // what it is for.
    EXPECT_GT(stopped_holding, 0);
    // A bound far above any cost of a query but far below the writer's stop.
    EXPECT_LT(slowest, 50000000);
    printf("%d stops, %d with the writer holding a lock; slowest query %.3f ms\n", stopped,
           stopped_holding, static_cast<double>(slowest) / 1e6);
}

// Several processes, each with several threads, reading and writing both
// entries at once.
TEST(Stress, ThreadsTimesProcessesNeverMixAnEntry) {
    constexpr int processes = 4, threads = 4;
    store_pair(0, 0);  // the initial balances are not paired
    store_pair(1, 0);
    Tally* tally = shared_tally();
    ASSERT_TRUE(tally);
    std::vector<pid_t> pids;
    for (int p = 0; p < processes; ++p) {
        pids.push_back(fork_running([&, p] {
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t) {
                workers.emplace_back([&, t] {
                    if (t % 2) read_until_stopped(tally);
                    else write_until_stopped(tally, static_cast<unsigned>(100 * p + t));
                });
            }
            for (auto& w : workers) w.join();
        }));
    }
    usleep(500000);
    __atomic_store_n(&tally->stop, 1, __ATOMIC_RELAXED);
    for (pid_t p : pids) EXPECT_EQ(wait_for(p), 0);
    EXPECT_EQ(tally->mixed, 0u);
    EXPECT_GT(tally->calls, 0u);
    printf("%d processes x %d threads: %llu calls, %llu mixed\n", processes, threads,
           static_cast<unsigned long long>(tally->calls),
           static_cast<unsigned long long>(tally->mixed));
}

// Many threads making their first call at the same moment attach once and
// all find the table.
TEST(Stress, SimultaneousFirstCallsAllSucceed) {
    constexpr int threads = 16;
    std::vector<std::thread> workers;
    std::vector<int> ok(threads, 0);
    uint32_t go = 0;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            while (!__atomic_load_n(&go, __ATOMIC_ACQUIRE)) {
            }
            ok[static_cast<size_t>(t)] = bytes_of(query(pins[t % 2])) == bytes_of(initial_customer(t % 2));
        });
    }
    __atomic_store_n(&go, 1, __ATOMIC_RELEASE);
    for (auto& w : workers) w.join();
    EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), threads);
}

// ---- the caller's descriptors ---------------------------------------------------

// The library's descriptor of the table in this process, or -1.
int table_descriptor() {
    for (int fd = 0; fd < 1024; ++fd) {
        char link[32], target[256];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t len = readlink(link, target, sizeof target - 1);
        if (len > 0 && std::string(target, static_cast<size_t>(len)).rfind(TERV_TABLE_PATH_PREFIX, 0) == 0)
            return fd;
    }
    return -1;
}

// Puts another file under the number of the library's descriptor, as a
// process does that closes every descriptor and then opens its own: the
// number, or -1.
int another_file_over_the_table_descriptor() {
    int fd = table_descriptor();
    int other = open("/dev/shm/not-a-table", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || other < 0 || dup2(other, fd) != fd) return -1;
    close(other);
    return fd;
}

// Stops pid, which updates entry e over and over, while it holds e's lock.
bool stop_holding(pid_t pid, const terv::SharedEntry& e) {
    for (int tries = 0; tries < 100000; ++tries) {
        usleep(static_cast<useconds_t>(tries % 97));
        kill(pid, SIGSTOP);
        if (!stops_within(pid, 10 * one_second)) return false;
        if (__atomic_load_n(&e.owner, __ATOMIC_ACQUIRE) != 0) return true;
        kill(pid, SIGCONT);
    }
    return false;
}

struct KillAtEnd {
    pid_t pid;
    ~KillAtEnd() {
        kill(pid, SIGKILL);
        kill(pid, SIGCONT);
        waitpid(pid, nullptr, 0);
    }
};

// A process that updates entry `entry` over and over; with
// replace_descriptor, after putting another file under the number of its
// table descriptor.
pid_t start_writer(int entry, bool replace_descriptor) {
    return fork_running([entry, replace_descriptor] {
        store_pair(entry, 0);  // attaches
        if (replace_descriptor && another_file_over_the_table_descriptor() < 0) _exit(10);
        for (unsigned v = 1;; ++v) store_pair(entry, v);
    });
}

// Waits until entry e has seen more than `updates` updates.
bool under_way(const terv::SharedEntry& e, uint64_t updates) {
    for (const int64_t start = now_ns(); now_ns() - start < 20 * one_second; usleep(1000))
        if (__atomic_load_n(&e.version, __ATOMIC_ACQUIRE) > updates) return true;
    return false;
}

// A process whose table descriptor now names another file (closed by the
// caller and its number reused) never takes a live writer's lock for a dead
// one's: its update gives up, and the stopped writer's lock stays as it was.
// And it still looks alive to the others: its own locks live on with its
// mapping, so a writer stopped holding a lock is waited for, as any.
TEST(ReplacedDescriptor, ALiveWritersLockIsNeverTakenOver) {
    store_pair(0, 0);  // this process keeps the table throughout
    const terv::SharedTable* table = map_table();
    ASSERT_NE(table, nullptr);
    const terv::SharedEntry& e1 = table->entries[1];
    KillAtEnd writer{start_writer(1, false)};
    ASSERT_TRUE(under_way(e1, 100)) << "the writer made no updates";
    ASSERT_TRUE(stop_holding(writer.pid, e1)) << "the writer was never stopped holding the lock";
    const uint64_t owner = e1.owner, version = e1.version;
    const uint32_t repairs = e1.repairs;
    const std::string log = std::string(P_tmpdir) + "/terv-stranger-" + std::to_string(getpid());
    unlink(log.c_str());
    Child stranger([log] {
        setenv("TERV_TEST_SYSLOG", log.c_str(), 1);  // see syslog_capture.c
        store_pair(0, 0);  // attaches
        if (another_file_over_the_table_descriptor() < 0) return 10;
        ATM_CUSTOMER c;
        memset(&c, 0, sizeof c);
        set_text(c.pin_number, pins[1]);
        set_text(c.checking_balance, "5.55");
        set_text(c.savings_balance, "5.55");
        ATM(ATM_UPDATE, &c);
        return c.first_name[0] != 0 ? 1 : 0;
    });
    EXPECT_EQ(stranger.wait_for(20), 0) << "1: it took the stopped writer's lock over";
    // Its update stored nothing, and said so.
    std::string said;
    if (FILE* f = fopen(log.c_str(), "re")) {
        for (int ch; (ch = fgetc(f)) != EOF;) said += static_cast<char>(ch);
        fclose(f);
    }
    unlink(log.c_str());
    EXPECT_NE(said.find("TERV: an update stored nothing"), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "not one line: " << said;
    EXPECT_EQ(__atomic_load_n(&e1.owner, __ATOMIC_ACQUIRE), owner);
    EXPECT_EQ(__atomic_load_n(&e1.version, __ATOMIC_ACQUIRE), version);
    EXPECT_EQ(__atomic_load_n(&e1.repairs, __ATOMIC_ACQUIRE), repairs);
    kill(writer.pid, SIGCONT);
    ASSERT_TRUE(under_way(e1, version)) << "the writer did not go on";

    // The other way round: the writer without its descriptor, stopped
    // holding the lock of entry 0, is alive to a process that waits for it.
    const terv::SharedEntry& e0 = table->entries[0];
    KillAtEnd blind{start_writer(0, true)};
    ASSERT_TRUE(under_way(e0, 100)) << "the writer without its descriptor made no updates";
    ASSERT_TRUE(stop_holding(blind.pid, e0));
    const uint32_t repairs0 = e0.repairs;
    Child waiter({ATM_TOOL_PATH, "update", pins[0], "6.66", "6.66"});
    waiter.close_input();
    EXPECT_LT(waiter.wait_for(0.5), 0) << "it did not wait for the live writer";
    EXPECT_EQ(__atomic_load_n(&e0.repairs, __ATOMIC_ACQUIRE), repairs0);
    kill(blind.pid, SIGCONT);
    EXPECT_EQ(waiter.wait_for(20), 0);
    munmap(const_cast<terv::SharedTable*>(table), sizeof *table);
}

// A fork child lets go of its parent's table by closing the descriptor it
// inherited, but never a file that the caller put under that number.
TEST(ReplacedDescriptor, AForkChildLeavesTheCallersFileAlone) {
    Child parent([] {
        store_pair(0, 0);  // attaches
        int fd = another_file_over_the_table_descriptor();
        struct stat want;
        if (fd < 0 || fstat(fd, &want) != 0) return 10;
        pid_t pid = fork();
        if (pid < 0) return 11;
        if (pid == 0) {
            struct stat st;
            bool kept = fstat(fd, &st) == 0 && st.st_ino == want.st_ino;
            ATM_CUSTOMER c = query(pins[1]);  // attaches anew
            kept = kept && fstat(fd, &st) == 0 && st.st_ino == want.st_ino;
            _exit(!kept ? 1 : c.first_name[0] == 0 ? 2 : 0);
        }
        return wait_for(pid);
    });
    EXPECT_EQ(parent.wait_for(20), 0) << "1: the child closed the caller's file";
}

}  // namespace
