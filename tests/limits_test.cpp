// The caller's limits and closed standard streams: each is a refusal (the
// call answers nothing, the process goes on), never a signal or a hang, and
// the library's own descriptors never take the numbers 0, 1 and 2.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "../src/core/shared_table.h"
#include "support/child_process.h"
#include "support/records.h"
#include "support/sanitizers.h"

using namespace terv_test;

namespace {

std::string table_path() { return TERV_TABLE_PATH_PREFIX + std::to_string(geteuid()); }

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

const std::string initial_line = "Oms|Tulve|29058|34.23|196.44";

struct FileSizeCase {
    const char* name;
    rlim_t limit;      // RLIMIT_FSIZE of the client, in bytes
    bool table_held;   // another process holds the table already
    int code;          // the client's exit code: 0 served, 3 refused
};

void PrintTo(const FileSizeCase& c, std::ostream* os) { *os << c.name; }

class FileSizeLimit : public ::testing::TestWithParam<FileSizeCase> {};

// The process that fills the table grows its file: under ulimit -f that was
// SIGXFSZ (exit status 153). A process that joins a table grows nothing.
TEST_P(FileSizeLimit, IsARefusalNotASignal) {
    const FileSizeCase& c = GetParam();
    // Its runtime writes a file of its own as a program starts, which a limit
    // of 0 stops with SIGXFSZ before any code of ours runs.
    if (c.limit == 0) SKIP_UNDER_TSAN("a file size limit of 0 kills its runtime at start");
    std::unique_ptr<Child> holder;
    if (c.table_held) {
        holder = std::make_unique<Child>(std::vector<std::string>{ATM_TOOL_PATH, "hold", "29058"});
        ASSERT_EQ(holder->read_line(), initial_line);
    }
    Child client([&] {
        struct rlimit lim = {c.limit, c.limit};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 125;
        // The warning goes to the output pipe: a file could not grow either.
        setenv("LD_PRELOAD", SYSLOG_CAPTURE_PATH, 1);
        setenv("TERV_TEST_SYSLOG", "/dev/fd/1", 1);
        execl(ATM_TOOL_PATH, ATM_TOOL_PATH, "query", "29058", static_cast<char*>(nullptr));
        return 127;
    });
    client.close_input();
    const std::string out = client.read_all();
    EXPECT_EQ(client.wait(), c.code) << "128 + " << SIGXFSZ << " is SIGXFSZ";
    if (c.code == 0) {
        EXPECT_EQ(out, initial_line + "\n");
    } else {
        EXPECT_EQ(out, "<12>TERV: " + table_path() + ": the file size limit (" +
                           std::to_string(c.limit) + " bytes) is below the table's " +
                           std::to_string(sizeof(terv::SharedTable)) + "; not used\n");
    }
    // Without the limit the next process fills (or joins) the table.
    int code = -1;
    EXPECT_EQ(first_line(run_to_end({ATM_TOOL_PATH, "query", "29058"}, &code)), initial_line);
    EXPECT_EQ(code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, FileSizeLimit,
    ::testing::Values(FileSizeCase{"zero_fills_nothing", 0, false, 3},
                      FileSizeCase{"one_byte_short_fills_nothing", sizeof(terv::SharedTable) - 1, false, 3},
                      FileSizeCase{"exactly_the_size_fills", sizeof(terv::SharedTable), false, 0},
                      FileSizeCase{"zero_joins_a_held_table", 0, true, 0},
                      FileSizeCase{"unlimited_fills", RLIM_INFINITY, false, 0}),
    [](const auto& tested) { return std::string(tested.param.name); });

// Under an address-space limit that leaves no room for one more mapping the
// first call is refused and the process goes on; once the limit is lifted a
// later call (after the refusal's retry interval) is served.
TEST(AddressSpaceLimit, IsARefusalThenRetried) {
    Child client([] {
        struct rlimit lim;
        if (getrlimit(RLIMIT_AS, &lim) != 0) return 125;
        const rlim_t hard = lim.rlim_max;
        std::ifstream statm("/proc/self/statm");
        unsigned long pages = 0;
        statm >> pages;
        lim.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        if (pages == 0 || setrlimit(RLIMIT_AS, &lim) != 0) return 125;
        const bool served_under_limit = query("29058").first_name[0] != 0;
        lim.rlim_cur = hard;
        if (setrlimit(RLIMIT_AS, &lim) != 0) return 125;
        if (served_under_limit) return 1;
        for (int i = 0; i < 300; ++i) {
            if (bytes_of(query("29058")) == bytes_of(initial_customer(1))) return 0;
            usleep(10000);
        }
        return 2;
    });
    EXPECT_EQ(client.wait(), 0) << "1: served with no room for the mapping; 2: never served after";
}

// Skips the calling test (a macro: GTEST_SKIP only leaves the function it is in).
#define NEED_ROOT() \
    if (geteuid() != 0) GTEST_SKIP() << "a system log of the test's own needs root"

// A /dev of this test's own (it runs in a mount namespace of its own) with a
// system log socket that the test reads.
int make_dev_with_log() {
    if (mount("terv-dev", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0 ||
        mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0 || chmod("/dev/null", 0666) != 0 ||
        mkdir("/dev/shm", 01777) != 0 ||
        mount("terv-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return -1;
    int log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (log < 0 || bind(log, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    return log;
}

struct ClosedCase {
    const char* name;
    bool closed[3];
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

class ClosedStandardStreams : public ::testing::TestWithParam<ClosedCase> {};

// A refused client started with standard streams closed: the warning reaches
// the system log, and the descriptors stay closed (glibc's syslog keeps its
// socket open on the lowest free number: the client would then read the
// socket as its input, or write its output into the system log).
TEST_P(ClosedStandardStreams, StayClosedWhenTheRefusalIsLogged) {
    NEED_ROOT();
    const ClosedCase& c = GetParam();
    int log = make_dev_with_log();
    ASSERT_GE(log, 0) << strerror(errno);
    // An object that others may read: the call is refused, and said so.
    int fd = open(table_path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, 0640), 0);
    close(fd);
    Child client([&] {
        int report = fcntl(1, F_DUPFD_CLOEXEC, 10);
        if (report < 0) return 125;
        for (int n = 0; n < 3; ++n)
            if (c.closed[n]) close(n);
        ATM_CUSTOMER got = query("29058");
        std::string out = got.first_name[0] != 0 ? "served" : "refused";
        for (int n = 0; n < 3; ++n) out += std::string(" ") + (fcntl(n, F_GETFD) == -1 ? "closed" : "open");
        out += "\n";
        return write(report, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1;
    });
    std::string expected = "refused";
    for (bool closed : c.closed) expected += closed ? " closed" : " open";
    EXPECT_EQ(client.read_line(), expected);
    EXPECT_EQ(client.wait(), 0);
    struct pollfd p = {log, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "nothing reached the system log";
    char line[512] = {};
    ASSERT_GT(recv(log, line, sizeof line - 1, 0), 0);
    EXPECT_NE(strstr(line, ("TERV: " + table_path() + " is open to others (mode 0640); not used").c_str()),
              nullptr)
        << line;
    close(log);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ClosedStandardStreams,
    ::testing::Values(ClosedCase{"stdin", {true, false, false}},
                      ClosedCase{"stdout", {false, true, false}},
                      ClosedCase{"stdin_and_stdout", {true, true, false}},
                      ClosedCase{"all_three", {true, true, true}}),
    [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
