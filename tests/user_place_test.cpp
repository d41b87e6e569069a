// Where a user's table lives: in the runtime directory when there is one, in
// /dev/shm otherwise, never in anything another user put in its way; and a
// refusal is said out loud (syslog, terv-stat) instead of looking like a
// wrong PIN. Cases with a second user need root and skip otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/records.h"
#include "support/user_dirs.h"
#include "user_place.h"

using namespace terv_test;

namespace {

constexpr uid_t squatter = 4242;
constexpr uid_t victim = 4243;
const std::string initial_line_1 = "Oms|Tulve|29058|34.23|196.44";

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Where the clients' syslog messages go (see syslog_capture.c): in the
// test's private /run/user, writable by every user of the test.
const std::string capture_path() {
    static const std::string path = [] {
        std::string p = "/run/user/terv-syslog";
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fchmod(fd, 0666);
            close(fd);
        }
        return p;
    }();
    return path;
}

struct Outcome {
    std::string out;
    int code;
};

Outcome as_victim(const std::vector<std::string>& argv, uid_t uid = victim) {
    Outcome r;
    r.out = run_as(uid, argv, &r.code,
                   {std::string("LD_PRELOAD=") + SYSLOG_CAPTURE_PATH, "TERV_TEST_SYSLOG=" + capture_path()});
    return r;
}

// Skips the calling test (a macro: GTEST_SKIP only leaves the function it is in).
#define NEED_ROOT() \
    if (geteuid() != 0) GTEST_SKIP() << "a second user needs root"

enum class Squat { file_0600, file_0666, symlink, fifo, directory, socket, hard_link };

struct SquatCase {
    const char* name;
    Squat squat;
    const char* reason;  // what the refusal says after the path
};

void PrintTo(const SquatCase& c, std::ostream* os) { *os << c.name; }

// Puts the squat at path as the other user would (made as root, then given away).
void plant(Squat squat, const std::string& path) {
    const std::string aside = "/dev/shm/aside";
    switch (squat) {
        case Squat::file_0600:
        case Squat::file_0666: {
            mode_t mode = squat == Squat::file_0600 ? 0600 : 0666;
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(fchmod(fd, mode), 0);
            close(fd);
            break;
        }
        case Squat::symlink: {
            // To a file of the victim's own, which must not be written through it.
            int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(fchown(fd, victim, victim), 0);
            close(fd);
            ASSERT_EQ(symlink(aside.c_str(), path.c_str()), 0);
            break;
        }
        case Squat::fifo: ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); break;
        case Squat::directory: ASSERT_EQ(mkdir(path.c_str(), 0777), 0); break;
        case Squat::socket: ASSERT_EQ(mknod(path.c_str(), S_IFSOCK | 0666, 0), 0); break;
        case Squat::hard_link: {
            // A second name of a file of the victim's: the victim owns it,
            // but whoever holds the other name can get at the table.
            int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(fchown(fd, victim, victim), 0);
            close(fd);
            ASSERT_EQ(link(aside.c_str(), path.c_str()), 0);
            return;
        }
    }
    ASSERT_EQ(lchown(path.c_str(), squatter, squatter), 0);
}

class SquattedFallback : public ::testing::TestWithParam<SquatCase> {};

// With a runtime directory the squat is simply not in the way.
TEST_P(SquattedFallback, RuntimeDirectoryIsUsed) {
    NEED_ROOT();
    ASSERT_NO_FATAL_FAILURE(plant(GetParam().squat, fallback_table_path(victim)));
    ASSERT_TRUE(make_runtime_dir(victim));
    Child holder([] { return exec_as(victim, {ATM_TOOL_PATH, "hold", "29058"}); });
    EXPECT_EQ(holder.read_line(), initial_line_1);
    Outcome update = as_victim({ATM_TOOL_PATH, "update", "29058", "5.00", "6.00"});
    EXPECT_EQ(update.code, 0);
    Outcome queried = as_victim({ATM_TOOL_PATH, "query", "29058"});
    EXPECT_EQ(first_line(queried.out), "Oms|Tulve|29058|5.00|6.00");
    struct stat st;
    ASSERT_EQ(stat(runtime_table_path(victim).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, victim);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    Outcome stat_run = as_victim({TERV_STAT_PATH});
    EXPECT_EQ(stat_run.code, 0) << stat_run.out;
    EXPECT_NE(stat_run.out.find("table: " + runtime_table_path(victim)), std::string::npos)
        << stat_run.out;
    // The process list, not the lock count: /proc/locks may still list the
    // lock of a client that has just exited while another process (any
    // reader of its /proc entries) keeps its file for a moment.
    EXPECT_NE(stat_run.out.find("held by processes: " + std::to_string(holder.pid()) + "\n"),
              std::string::npos)
        << stat_run.out;
    EXPECT_EQ(read_file(capture_path()), "") << "nothing is logged when the table is had";
}

// Without one the call is refused, and said so: once to syslog, and by terv-stat.
TEST_P(SquattedFallback, WithoutRuntimeDirectoryRefusalIsReported) {
    NEED_ROOT();
    ASSERT_NO_FATAL_FAILURE(plant(GetParam().squat, fallback_table_path(victim)));
    const std::string reason = fallback_table_path(victim) + " " + GetParam().reason + "; not used";
    Outcome update = as_victim({ATM_TOOL_PATH, "update", "29058", "5.00", "6.00"});
    EXPECT_EQ(update.code, 3) << "the update looked stored: " << update.out;
    EXPECT_EQ(read_file(capture_path()), "<12>TERV: " + reason + "\n");  // LOG_USER|LOG_WARNING

    Outcome stat_run = as_victim({TERV_STAT_PATH});
    EXPECT_EQ(stat_run.code, 1) << stat_run.out;
    EXPECT_NE(stat_run.out.find("no table can be had: " + reason), std::string::npos) << stat_run.out;

    struct stat st;
    if (GetParam().squat == Squat::symlink || GetParam().squat == Squat::hard_link) {
        ASSERT_EQ(stat("/dev/shm/aside", &st), 0);
        EXPECT_EQ(st.st_size, 0) << "the victim's other file was written";
    }
    ASSERT_EQ(lstat(fallback_table_path(victim).c_str(), &st), 0);
    if (S_ISREG(st.st_mode)) {
        EXPECT_EQ(st.st_size, 0) << "the squat was written";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Squats, SquattedFallback,
    ::testing::Values(SquatCase{"file_0600", Squat::file_0600, "belongs to uid 4242"},
                      SquatCase{"file_0666", Squat::file_0666, "belongs to uid 4242"},
                      SquatCase{"symbolic_link", Squat::symlink, "belongs to uid 4242"},
                      SquatCase{"fifo", Squat::fifo, "belongs to uid 4242"},
                      SquatCase{"directory", Squat::directory, "belongs to uid 4242"},
                      SquatCase{"socket", Squat::socket, "belongs to uid 4242"},
                      SquatCase{"hard_link", Squat::hard_link, "has 2 links"}),
    [](const auto& tested) { return std::string(tested.param.name); });

struct ShmModeCase {
    const char* name;
    const char* options;  // of the tmpfs at /dev/shm; gid 4243 is the user's group
    bool served;
};

void PrintTo(const ShmModeCase& c, std::ostream* os) { *os << c.name; }

class SharedMemoryDirectory : public ::testing::TestWithParam<ShmModeCase> {};

// A /dev/shm that others than root and the user may write must be sticky:
// otherwise any of them may rename or remove the user's table, and the
// user's next process starts afresh. Group-writable counts as well.
TEST_P(SharedMemoryDirectory, WritableByOthersMustBeSticky) {
    NEED_ROOT();
    const ShmModeCase& c = GetParam();
    ASSERT_EQ(mount("terv-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, c.options), 0);
    Outcome queried = as_victim({ATM_TOOL_PATH, "query", "29058"});
    if (c.served) {
        EXPECT_EQ(first_line(queried.out), initial_line_1);
        EXPECT_EQ(read_file(capture_path()), "");
    } else {
        EXPECT_EQ(queried.code, 3) << queried.out;
        struct stat st;
        ASSERT_EQ(stat("/dev/shm", &st), 0);
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        EXPECT_EQ(read_file(capture_path()), std::string("<12>TERV: /dev/shm may be written by others (mode ") +
                                                 mode + ") and is not sticky; not used\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SharedMemoryDirectory,
    ::testing::Values(ShmModeCase{"group_writable", "mode=0770,gid=4243", false},
                      ShmModeCase{"group_writable_sticky", "mode=1770,gid=4243", true},
                      ShmModeCase{"world_writable", "mode=0777", false},
                      ShmModeCase{"world_writable_sticky", "mode=1777", true},
                      ShmModeCase{"the_users_own", "mode=0700,uid=4243", true}),
    [](const auto& tested) { return std::string(tested.param.name); });

// terv-stat --help is an answer, anything else on its command line a usage error.
TEST(UserPlace, TervStatHelpAndUsage) {
    Outcome help = as_victim({TERV_STAT_PATH, "--help"}, geteuid());
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out.rfind("usage: terv-stat [--help | --version]\n", 0), 0u) << help.out;
    Outcome wrong = as_victim({TERV_STAT_PATH, "--bogus"}, geteuid());
    EXPECT_EQ(wrong.code, 2);
    EXPECT_EQ(wrong.out, "") << "the usage of a usage error goes to stderr";
}

enum class BadRuntime { other_owner, group_bits, other_bits, symlink };

struct BadRuntimeCase {
    const char* name;
    BadRuntime bad;
    mode_t mode;         // of the directory (the link's target for a link)
    const char* reason;  // what terv-stat says after the directory's path
};

void PrintTo(const BadRuntimeCase& c, std::ostream* os) { *os << c.name; }

class BadRuntimeDirectory : public ::testing::TestWithParam<BadRuntimeCase> {};

// A runtime directory that fails its checks is not used: the table lives in
// the fallback, nothing is made in the directory, and terv-stat says why.
TEST_P(BadRuntimeDirectory, IsPassedOverForTheFallback) {
    const uid_t me = geteuid();
    const std::string dir = "/run/user/" + std::to_string(me);
    const std::string real = "/run/user/real-" + std::to_string(me);
    const bool link = GetParam().bad == BadRuntime::symlink;
    const std::string made = link ? real : dir;
    ASSERT_EQ(mkdir(made.c_str(), 0700), 0);
    ASSERT_EQ(chmod(made.c_str(), GetParam().mode), 0);  // whatever the umask
    if (link) {
        ASSERT_EQ(symlink(real.c_str(), dir.c_str()), 0);
    }
    if (GetParam().bad == BadRuntime::other_owner) {
        NEED_ROOT();
        ASSERT_EQ(chown(dir.c_str(), squatter, squatter), 0);
    }
    Outcome update = as_victim({ATM_TOOL_PATH, "update", "29058", "5.00", "6.00"}, me);
    EXPECT_EQ(update.code, 0) << update.out;
    struct stat st;
    EXPECT_NE(stat(runtime_table_path(me).c_str(), &st), 0) << "a table was made in the directory";
    EXPECT_NE(stat((real + "/TERV").c_str(), &st), 0) << "a table was made through the link";
    EXPECT_EQ(stat(fallback_table_path(me).c_str(), &st), 0);
    Outcome stat_run = as_victim({TERV_STAT_PATH}, me);
    EXPECT_EQ(stat_run.code, 0) << stat_run.out;
    EXPECT_NE(stat_run.out.find("runtime directory " + runtime_table_path(me) + ": " + dir +
                                GetParam().reason + "; not used"),
              std::string::npos)
        << stat_run.out;
    EXPECT_NE(stat_run.out.find("table: " + fallback_table_path(me)), std::string::npos) << stat_run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Directories, BadRuntimeDirectory,
    ::testing::Values(
        BadRuntimeCase{"owned_by_another_user", BadRuntime::other_owner, 0700, " belongs to uid 4242"},
        BadRuntimeCase{"group_bits", BadRuntime::group_bits, 0750, " is open to others (mode 0750)"},
        BadRuntimeCase{"other_bits", BadRuntime::other_bits, 0701, " is open to others (mode 0701)"},
        BadRuntimeCase{"symbolic_link", BadRuntime::symlink, 0700, " is a symbolic link"}),
    [](const auto& tested) { return std::string(tested.param.name); });

// A lease on another user's file at the table's name cannot stall a call.
TEST(UserPlace, LeaseOnSquatDoesNotStall) {
    NEED_ROOT();
    const std::string path = fallback_table_path(victim);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    Child leaser([&] {
        if (!become(squatter)) return 126;
        int fd = open(path.c_str(), O_RDONLY | O_CREAT, 0666);
        if (fd < 0 || fchmod(fd, 0666) != 0) return 1;
        char ok = fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 'y' : 'n';
        if (write(pipe_fds[1], &ok, 1) != 1) return 1;
        pause();
        return 0;
    });
    close(pipe_fds[1]);
    char ok = 0;
    ASSERT_EQ(read(pipe_fds[0], &ok, 1), 1);
    if (ok != 'y') GTEST_SKIP() << "leases are not allowed here";
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    Outcome queried = as_victim({ATM_TOOL_PATH, "query", "29058"});
    clock_gettime(CLOCK_MONOTONIC, &t1);
    EXPECT_EQ(queried.code, 3);
    EXPECT_NE(read_file(capture_path()).find("belongs to uid 4242"), std::string::npos);
    printf("refused query next to a leased squat took %.1f ms\n",
           static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e3 +
               static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e6);
    close(pipe_fds[0]);
}

// A full tmpfs is a refusal, not a SIGBUS on the first store.
TEST(UserPlace, FullTmpfsIsRefusedWithoutSigbus) {
    ASSERT_EQ(mount("terv-full", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=64k"), 0);
    int fd = open("/dev/shm/filler", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    close(fd);
    Outcome queried = as_victim({ATM_TOOL_PATH, "query", "29058"}, geteuid());
    EXPECT_EQ(queried.code, 3) << "exit code 128 + " << queried.code - 128 << " (SIGBUS is " << SIGBUS << ")";
    EXPECT_NE(read_file(capture_path()).find("no room for the table"), std::string::npos)
        << read_file(capture_path());
    Outcome stat_run = as_victim({TERV_STAT_PATH}, geteuid());
    EXPECT_EQ(stat_run.code, 1) << stat_run.out;
    EXPECT_NE(stat_run.out.find("no room for the table"), std::string::npos) << stat_run.out;
    unlink("/dev/shm/filler");
    EXPECT_EQ(first_line(as_victim({ATM_TOOL_PATH, "query", "29058"}, geteuid()).out), initial_line_1);
}

// Out of inodes, a missing object cannot be made: refused, and terv-stat says
// so rather than promising a fresh table.
TEST(UserPlace, TmpfsWithoutInodesIsRefusedAndReported) {
    ASSERT_EQ(mount("terv-full", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,nr_inodes=2"), 0);
    for (int i = 0; i < 4; ++i) {
        int fd = open(("/dev/shm/filler" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd >= 0) close(fd);
    }
    Outcome queried = as_victim({ATM_TOOL_PATH, "query", "29058"}, geteuid());
    EXPECT_EQ(queried.code, 3);
    EXPECT_NE(read_file(capture_path()).find("No space left on device"), std::string::npos)
        << read_file(capture_path());
    Outcome stat_run = as_victim({TERV_STAT_PATH}, geteuid());
    EXPECT_EQ(stat_run.code, 1) << stat_run.out;
    EXPECT_NE(stat_run.out.find("no table can be had: no room for a new file"), std::string::npos)
        << stat_run.out;
}

// A runtime directory out of inodes cannot take a new table: the library goes
// on to the fallback, and terv-stat says the same (it once said that no table
// could be had).
TEST(UserPlace, RuntimeDirectoryWithoutInodesIsPassedOver) {
    const uid_t me = geteuid();
    const std::string dir = "/run/user/" + std::to_string(me);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string options = "mode=0700,nr_inodes=2,uid=" + std::to_string(me) +
                                ",gid=" + std::to_string(getegid());
    ASSERT_EQ(mount("terv-run", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()), 0);
    for (int i = 0; i < 4; ++i) {
        int fd = open((dir + "/filler" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
    }
    Outcome stat_run = as_victim({TERV_STAT_PATH}, me);
    EXPECT_EQ(stat_run.code, 0) << stat_run.out;
    EXPECT_NE(stat_run.out.find("table: " + fallback_table_path(me)), std::string::npos) << stat_run.out;
    EXPECT_EQ(first_line(as_victim({ATM_TOOL_PATH, "query", "29058"}, me).out), initial_line_1);
    struct stat st;
    EXPECT_EQ(stat(fallback_table_path(me).c_str(), &st), 0) << "the table is not in the fallback";
}

// An object made under umask 0277 serves the user's other processes too.
TEST(UserPlace, UmaskDoesNotLockOutOtherProcesses) {
    const uid_t user = geteuid() == 0 ? victim : geteuid();  // root would open a 0400 file anyway
    Child holder([&] {
        umask(0277);
        return exec_as(user, {ATM_TOOL_PATH, "hold", "29058", "1.11", "2.22"});
    });
    ASSERT_EQ(holder.read_line(), "Oms|Tulve|29058|1.11|2.22");
    struct stat st;
    ASSERT_EQ(stat(fallback_table_path(user).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(first_line(as_victim({ATM_TOOL_PATH, "query", "29058"}, user).out),
              "Oms|Tulve|29058|1.11|2.22");
    holder.close_input();
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(first_line(as_victim({ATM_TOOL_PATH, "query", "29058"}, user).out), initial_line_1);
}

// The two places never both hold a table: a runtime directory that appears
// while the fallback is held is used only once the fallback's holders are gone.
TEST(UserPlace, ChoiceFollowsTheHoldersOfTheFallback) {
    const uid_t me = geteuid();
    Child holder({ATM_TOOL_PATH, "hold", "29058", "1.11", "2.22"});
    ASSERT_EQ(holder.read_line(), "Oms|Tulve|29058|1.11|2.22");
    ASSERT_TRUE(make_runtime_dir(me));
    EXPECT_EQ(first_line(as_victim({ATM_TOOL_PATH, "query", "29058"}, me).out),
              "Oms|Tulve|29058|1.11|2.22")
        << "a new process must join the fallback's table";
    Outcome stat_run = as_victim({TERV_STAT_PATH}, me);
    EXPECT_NE(stat_run.out.find("table: " + fallback_table_path(me)), std::string::npos) << stat_run.out;
    struct stat st;
    EXPECT_NE(stat(runtime_table_path(me).c_str(), &st), 0) << "a table was made in the runtime directory";

    holder.close_input();
    EXPECT_EQ(holder.wait(), 0);
    Child second({ATM_TOOL_PATH, "hold", "29058", "3.33", "4.44"});
    ASSERT_EQ(second.read_line(), "Oms|Tulve|29058|3.33|4.44");
    ASSERT_EQ(stat(runtime_table_path(me).c_str(), &st), 0);
    stat_run = as_victim({TERV_STAT_PATH}, me);
    EXPECT_NE(stat_run.out.find("table: " + runtime_table_path(me)), std::string::npos) << stat_run.out;
    EXPECT_EQ(first_line(as_victim({ATM_TOOL_PATH, "query", "29058"}, me).out),
              "Oms|Tulve|29058|3.33|4.44");
}

// A client started with standard input and output closed (as some daemons
// and cron jobs are) must not get the table on descriptor 0 or 1, where its
// ordinary output would overwrite the table of every process of the user.
TEST(UserPlace, ClosedStandardDescriptorsNeverReachTheTable) {
    Child holder({ATM_TOOL_PATH, "hold", "80617"});
    ASSERT_EQ(first_line(holder.read_line()), "Ilva|Perek|80617|7890.03|15384.42");
    for (int closed : {1, 2}) {  // stdout; stdin and stdout
        Child client([closed] {
            close(1);
            if (closed == 2) close(0);
            execl(ATM_TOOL_PATH, ATM_TOOL_PATH, "update", "29058", "1.11", "2.22",
                  static_cast<char*>(nullptr));
            return 127;
        });
        client.wait();
        int code;
        std::string out = run_to_end({ATM_TOOL_PATH, "query", "29058"}, &code);
        EXPECT_EQ(code, 0) << "the table was damaged with " << closed << " descriptors closed";
        EXPECT_EQ(first_line(out), "Oms|Tulve|29058|1.11|2.22");
    }
}

// A held fallback that fails its checks only afterwards (here its mode is
// changed) still holds the user's table: a runtime directory that appears
// then is not used while the holders last, so the user never has two tables.
TEST(UserPlace, HeldFallbackThatTurnsBadIsNotSplitFrom) {
    const uid_t me = geteuid();
    Child holder({ATM_TOOL_PATH, "hold", "29058", "1.11", "2.22"});
    ASSERT_EQ(holder.read_line(), "Oms|Tulve|29058|1.11|2.22");
    ASSERT_EQ(chmod(fallback_table_path(me).c_str(), 0640), 0);
    ASSERT_TRUE(make_runtime_dir(me));
    Outcome queried = as_victim({ATM_TOOL_PATH, "query", "29058"}, me);
    EXPECT_EQ(queried.code, 3) << queried.out;
    struct stat st;
    EXPECT_NE(stat(runtime_table_path(me).c_str(), &st), 0) << "a second table was made";
    Outcome stat_run = as_victim({TERV_STAT_PATH}, me);
    EXPECT_EQ(stat_run.code, 1) << stat_run.out;
    EXPECT_NE(stat_run.out.find("no table can be had: " + fallback_table_path(me) +
                                " is open to others (mode 0640); not used"),
              std::string::npos)
        << stat_run.out;

    holder.close_input();
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(first_line(as_victim({ATM_TOOL_PATH, "query", "29058"}, me).out), initial_line_1);
    EXPECT_EQ(stat(runtime_table_path(me).c_str(), &st), 0);
}

// A table removed while a process holds it (as RemoveIPC does) splits the
// user's processes; terv-stat names the process left behind.
TEST(UserPlace, RemovedTableIsReported) {
    Child holder({ATM_TOOL_PATH, "hold", "29058"});
    ASSERT_EQ(holder.read_line(), initial_line_1);
    ASSERT_EQ(unlink(fallback_table_path(geteuid()).c_str()), 0);
    Outcome stat_run = as_victim({TERV_STAT_PATH}, geteuid());
    EXPECT_EQ(stat_run.code, 0) << stat_run.out;
    EXPECT_NE(stat_run.out.find("warning: process " + std::to_string(holder.pid()) +
                                " holds a removed table (" + fallback_table_path(geteuid()) + ")"),
              std::string::npos)
        << stat_run.out;
}

// A held object that is no table of this version (damaged, or of another
// layout) cannot be joined: terv-stat says so, as the library's refusal does.
TEST(UserPlace, HeldObjectThatIsNoTableIsReported) {
    const std::string path = fallback_table_path(geteuid());
    const struct {
        bool truncate;
        const char* reason;
    } cases[] = {{false, " holds no valid table; not used"},
                 {true, " is not a table of this version; not used"}};
    for (const auto& c : cases) {
        Child holder({ATM_TOOL_PATH, "hold", "29058"});
        ASSERT_EQ(holder.read_line(), initial_line_1);
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(c.truncate ? ftruncate(fd, 100) : pwrite(fd, "XXXX", 4, 0) - 4, 0);
        close(fd);
        Outcome queried = as_victim({ATM_TOOL_PATH, "query", "29058"}, geteuid());
        EXPECT_EQ(queried.code, 3);
        Outcome stat_run = as_victim({TERV_STAT_PATH}, geteuid());
        EXPECT_EQ(stat_run.code, 1) << stat_run.out;
        EXPECT_NE(stat_run.out.find("no table can be had: " + path + c.reason), std::string::npos)
            << stat_run.out;
        holder.kill_now();
        holder.wait();
    }
}

// A process of the user stalled while choosing, or while writing the table
// afresh (here: the test keeps that lock), makes others refuse after a
// while, never hang; terv-stat gives the same reason.
TEST(UserPlace, StalledChooserIsARefusalNotAHang) {
    const struct {
        off_t byte;
        const char* reason;
    } cases[] = {{1, ": its choice lock is kept by a process that does not finish"},  // the choice byte
                 {0, " is being set up by a process that does not finish"}};       // holders, exclusive
    const std::string path = fallback_table_path(geteuid());
    for (const auto& c : cases) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = c.byte;
        fl.l_len = 1;
        ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
        const std::string log = capture_path();
        Child client([&] {
            putenv(const_cast<char*>("LD_PRELOAD=" SYSLOG_CAPTURE_PATH));
            setenv("TERV_TEST_SYSLOG", log.c_str(), 1);
            execl(ATM_TOOL_PATH, ATM_TOOL_PATH, "query", "29058", static_cast<char*>(nullptr));
            return 127;
        });
        client.close_input();
        EXPECT_EQ(client.wait_for(20), 3);
        EXPECT_NE(read_file(log).find(path + c.reason), std::string::npos) << read_file(log);
        Outcome stat_run = as_victim({TERV_STAT_PATH}, geteuid());
        EXPECT_EQ(stat_run.code, 1) << stat_run.out;
        EXPECT_NE(stat_run.out.find("no table can be had: " + path + c.reason), std::string::npos)
            << stat_run.out;
        close(fd);
        EXPECT_EQ(truncate(log.c_str(), 0), 0);
    }
}

// A refused process tries again later by itself, and warns only once, however
// many of its threads call meanwhile. (This process's own syslog goes to the
// capture file too: the test links syslog_capture.c.)
// A name too long for its place is refused, never cut short to the name of
// some other object.
TEST(UserPlace, NameTooLongIsRefusedNotCut) {
    const std::string name(120, 'T');
    terv::Refusal why = {};
    EXPECT_EQ(terv::open_user_object(name.c_str(), &why), -1);
    EXPECT_NE(std::string(why.reason).find("is too long"), std::string::npos) << why.reason;
    terv::PlaceSurvey s;
    terv::survey_user_object(name.c_str(), &s);
    EXPECT_EQ(s.chosen, terv::PlaceKind::none);
    EXPECT_EQ(s.fd, -1);
    DIR* shm = opendir("/dev/shm");
    ASSERT_NE(shm, nullptr);
    while (dirent* d = readdir(shm))
        EXPECT_NE(strncmp(d->d_name, "TTTT", 4), 0) << "made under a cut name: " << d->d_name;
    closedir(shm);
}

// terv-stat: a report that could not be written is a failure, not a report.
TEST(UserPlace, StatOutputNotWrittenIsAFailure) {
    Child stat_run([] {
        int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (full < 0 || dup2(1, 2) < 0 || dup2(full, 1) < 0) return 126;
        execl(TERV_STAT_PATH, TERV_STAT_PATH, static_cast<char*>(nullptr));
        return 127;
    });
    EXPECT_EQ(stat_run.read_all(), "terv-stat: cannot write the output\n");
    EXPECT_EQ(stat_run.wait(), 2);
}

TEST(UserPlace, RefusalIsRetriedAndWarnedOnce) {
    setenv("TERV_TEST_SYSLOG", capture_path().c_str(), 1);
    const std::string path = fallback_table_path(geteuid());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, 0640), 0);
    close(fd);
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i)
                if (query("29058").first_name[0] != 0) ++answered;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(answered.load(), 0);
    const std::string reason = path + " is open to others (mode 0640); not used";
    EXPECT_EQ(read_file(capture_path()), "<12>TERV: " + reason + "\n");

    ASSERT_EQ(unlink(path.c_str()), 0);
    bool served = false;
    for (int i = 0; i < 300 && !served; ++i) {
        served = query("29058").first_name[0] != 0;
        if (!served) usleep(10000);
    }
    EXPECT_TRUE(served) << "the refusal was never tried again";
    EXPECT_EQ(read_file(capture_path()), "<12>TERV: " + reason + "\n");
}

// ---- Never two tables -------------------------------------------------------
// While one place holds the user's table, a process that cannot use that
// place's object (short of descriptors, an open that fails, the user's own
// chmod or link of the object or its directory) is refused; it never starts
// a second table in the other place, which every later process would join.

enum class Fault { free_fds, fail_open, chmod_object, link_object, chmod_dir };

struct SplitCase {
    const char* name;
    bool held_in_runtime;  // where the holder's table is; else the fallback
    Fault fault;
    int arg;              // free descriptors, errno of the failed open, or a mode
    int failures;         // opens that fail (fail_open): of the object, or of its directory if -N
    bool client_served;   // whether the client with the fault gets the table
    bool later_served;    // whether a process without it does, meanwhile
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

// Whether some process holds the object at path (its holders byte is locked).
bool object_held(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = terv::place_holders_byte;
    fl.l_len = 1;
    bool held = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    close(fd);
    return held;
}

std::string record_line(const ATM_CUSTOMER& c) {
    return text(c.first_name, sizeof c.first_name) + "|" + text(c.last_name, sizeof c.last_name) +
           "|" + text(c.pin_number, sizeof c.pin_number) + "|" +
           text(c.checking_balance, sizeof c.checking_balance) + "|" +
           text(c.savings_balance, sizeof c.savings_balance);
}

class SplitTables : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTables, NeverTwoTables) {
    const SplitCase& c = GetParam();
    const uid_t user = geteuid() == 0 ? victim : geteuid();  // a second uid where there can be one
    const std::string stored = "Oms|Tulve|29058|111.11|2.22";
    if (c.held_in_runtime) { ASSERT_TRUE(make_runtime_dir(user)); }
    Child holder([&] {
        return exec_as(user, {ATM_TOOL_PATH, "hold", "29058", "111.11", "2.22"});
    });
    ASSERT_EQ(holder.read_line(), stored);
    if (!c.held_in_runtime) { ASSERT_TRUE(make_runtime_dir(user)); }  // a login after the holder started
    const std::string held = c.held_in_runtime ? runtime_table_path(user) : fallback_table_path(user);
    const std::string other = c.held_in_runtime ? fallback_table_path(user) : runtime_table_path(user);
    const std::string dir = held.substr(0, held.rfind('/'));
    ASSERT_TRUE(object_held(held));

    // The user's own doing, on the held object or its directory.
    if (c.fault == Fault::chmod_object) { ASSERT_EQ(chmod(held.c_str(), static_cast<mode_t>(c.arg)), 0); }
    if (c.fault == Fault::link_object) { ASSERT_EQ(link(held.c_str(), (held + ".bak").c_str()), 0); }
    if (c.fault == Fault::chmod_dir) { ASSERT_EQ(chmod(dir.c_str(), static_cast<mode_t>(c.arg)), 0); }

    const std::string fail_name =
        c.failures < 0 ? dir.substr(dir.rfind('/') + 1) : held.substr(held.rfind('/') + 1);
    const std::string fail = fail_name + ":" + std::to_string(c.arg) + ":" + std::to_string(abs(c.failures));
    Child client([&] {
        if (c.fault == Fault::fail_open)
            return exec_as(user, {ATM_TOOL_PATH, "hold", "29058"},
                           {std::string("LD_PRELOAD=") + FAIL_OPEN_PATH, "TERV_TEST_FAIL_OPEN=" + fail});
        if (!become(user)) return 126;
        closefrom(3);  // among them the other end of its input pipe
        if (c.fault == Fault::free_fds) {
            // Descriptors 0-2 open, c.arg more allowed: an exec could not
            // load a program with that few, so the call is made here.
            struct rlimit lim;
            getrlimit(RLIMIT_NOFILE, &lim);
            lim.rlim_cur = static_cast<rlim_t>(3 + c.arg);
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 125;
        }
        ATM_CUSTOMER got = query("29058");
        std::string out = (got.first_name[0] != 0 ? record_line(got) + "\n" : "") + "ready\n";
        if (write(1, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return 1;
        char buf[64];
        while (read(0, buf, sizeof buf) > 0) {
        }
        return got.first_name[0] != 0 ? 0 : 3;  // as atm_tool's
    });
    const std::string answer = client.read_line();
    EXPECT_EQ(answer, c.client_served ? stored : "ready") << "the client with the fault";
    // The client keeps whatever it got while the others are looked at.
    EXPECT_FALSE(object_held(other)) << "a second table was started in " << other;
    Outcome later = as_victim({ATM_TOOL_PATH, "query", "29058"}, user);
    EXPECT_EQ(first_line(later.out), c.later_served ? stored : "") << "a process without the fault";
    EXPECT_EQ(later.code, c.later_served ? 0 : 3);
    // terv-stat judges as the library does: no table while it refuses.
    Outcome stat_run = as_victim({TERV_STAT_PATH}, user);
    EXPECT_EQ(stat_run.code, c.later_served ? 0 : 1) << stat_run.out;
    client.close_input();
    EXPECT_EQ(client.wait(), c.client_served ? 0 : 3);
    holder.close_input();
    EXPECT_EQ(holder.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SplitTables,
    ::testing::Values(
        // Held in the runtime directory: the fallback's choice lock costs one
        // descriptor, the runtime directory and object two more.
        SplitCase{"runtime_0_free_fds", true, Fault::free_fds, 0, 0, false, true},
        SplitCase{"runtime_1_free_fd", true, Fault::free_fds, 1, 0, false, true},
        SplitCase{"runtime_2_free_fds", true, Fault::free_fds, 2, 0, false, true},
        SplitCase{"runtime_3_free_fds", true, Fault::free_fds, 3, 0, true, true},
        SplitCase{"runtime_4_free_fds", true, Fault::free_fds, 4, 0, true, true},
        SplitCase{"runtime_open_fails_ENFILE_once", true, Fault::fail_open, ENFILE, 1, false, true},
        SplitCase{"runtime_open_fails_ENOMEM_once", true, Fault::fail_open, ENOMEM, 1, false, true},
        SplitCase{"runtime_dir_open_fails_ENFILE_once", true, Fault::fail_open, ENFILE, -1, false, true},
        SplitCase{"runtime_object_chmod_644", true, Fault::chmod_object, 0644, 0, false, false},
        SplitCase{"runtime_object_second_link", true, Fault::link_object, 0, 0, false, false},
        SplitCase{"runtime_dir_chmod_750", true, Fault::chmod_dir, 0750, 0, false, false},
        SplitCase{"runtime_dir_chmod_755", true, Fault::chmod_dir, 0755, 0, false, false},
        // Held in the fallback, the runtime directory made afterwards.
        SplitCase{"fallback_0_free_fds", false, Fault::free_fds, 0, 0, false, true},
        SplitCase{"fallback_1_free_fd", false, Fault::free_fds, 1, 0, false, true},
        SplitCase{"fallback_2_free_fds", false, Fault::free_fds, 2, 0, true, true},
        SplitCase{"fallback_3_free_fds", false, Fault::free_fds, 3, 0, true, true},
        SplitCase{"fallback_4_free_fds", false, Fault::free_fds, 4, 0, true, true},
        SplitCase{"fallback_open_fails_ENFILE_twice", false, Fault::fail_open, ENFILE, 2, false, true},
        SplitCase{"fallback_open_fails_ENOMEM_twice", false, Fault::fail_open, ENOMEM, 2, false, true},
        SplitCase{"fallback_object_chmod_644", false, Fault::chmod_object, 0644, 0, false, false},
        SplitCase{"fallback_object_second_link", false, Fault::link_object, 0, 0, false, false}),
    [](const auto& tested) { return std::string(tested.param.name); });

// Two first calls at once, each with an open failing: A cannot open the
// fallback (so it could only choose without the choice lock) and is slow to
// open the runtime object; B, under the choice lock meanwhile, cannot open
// the runtime object, which A has not yet made. A must be refused: were it
// to go on, B would start a table in the fallback and A one in the runtime
// directory.
TEST(UserPlace, ChooserWithoutTheChoiceLockIsRefused) {
    const uid_t user = geteuid() == 0 ? victim : geteuid();
    ASSERT_TRUE(make_runtime_dir(user));
    const std::string fallback_name = "TERV-" + std::to_string(user);
    auto client = [&](const std::string& fail, const char* slow) {
        return [=] {
            std::vector<std::string> env = {std::string("LD_PRELOAD=") + FAIL_OPEN_PATH,
                                            "TERV_TEST_FAIL_OPEN=" + fail};
            if (slow != nullptr) env.push_back(std::string("TERV_TEST_SLOW_OPEN=") + slow);
            return exec_as(user, {ATM_TOOL_PATH, "hold", "29058"}, env);
        };
    };
    Child a(client(fallback_name + ":" + std::to_string(ENFILE) + ":1000", "TERV:1000"));
    usleep(200000);  // A is on its way to the runtime object
    Child b(client("TERV:" + std::to_string(ENFILE) + ":1", nullptr));
    const std::string a_answer = a.read_line(), b_answer = b.read_line();
    EXPECT_EQ(a_answer, "ready") << "A was served";
    EXPECT_FALSE(object_held(runtime_table_path(user)) && object_held(fallback_table_path(user)))
        << "two tables: A " << a_answer << ", B " << b_answer;
}

// With nothing held yet, a process that fails to open a runtime object that
// others could make (short of descriptors, an open that fails) is refused:
// its own shortage never moves the user's table to /dev/shm, where every
// process would then follow it.
TEST(UserPlace, OwnShortageNeverMovesTheTable) {
    const uid_t user = geteuid() == 0 ? victim : geteuid();
    ASSERT_TRUE(make_runtime_dir(user));
    const std::string fail = "TERV:" + std::to_string(ENFILE) + ":1";
    for (bool short_of_fds : {true, false}) {
        Child client([&] {
            if (!short_of_fds)
                return exec_as(user, {ATM_TOOL_PATH, "hold", "29058"},
                               {std::string("LD_PRELOAD=") + FAIL_OPEN_PATH, "TERV_TEST_FAIL_OPEN=" + fail});
            if (!become(user)) return 126;
            closefrom(3);
            struct rlimit lim;
            getrlimit(RLIMIT_NOFILE, &lim);
            lim.rlim_cur = 5;  // two free: the fallback and the runtime directory
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 125;
            bool served = query("29058").first_name[0] != 0;
            if (write(1, "ready\n", 6) != 6) return 1;
            char buf[64];
            while (read(0, buf, sizeof buf) > 0) {
            }
            return served ? 0 : 3;
        });
        EXPECT_EQ(client.read_line(), "ready") << (short_of_fds ? "short of descriptors" : "open failed");
        EXPECT_FALSE(object_held(fallback_table_path(user))) << "the table was started in /dev/shm";
        Child other([&] { return exec_as(user, {ATM_TOOL_PATH, "hold", "29058"}); });
        EXPECT_EQ(other.read_line(), initial_line_1);
        EXPECT_TRUE(object_held(runtime_table_path(user)));
        other.close_input();
        EXPECT_EQ(other.wait(), 0);
        client.close_input();
        EXPECT_EQ(client.wait(), 3);
    }
}

// The "held by processes:" line that follows "table: PATH" in a report.
std::string holders_of(const std::string& report, const std::string& path) {
    size_t at = report.find("table: " + path + "\n");
    if (at == std::string::npos) return "(no table " + path + ")";
    size_t line = report.find("  held by processes:", at);
    return line == std::string::npos ? "" : report.substr(line, report.find('\n', line) - line);
}

// Holds the object at path as a client does (its holders byte shared), by
// hand: as a process of the user that took its place before the other place
// was held would (an older TERV, or a fault) hold it.
int hold_by_hand(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock fl = {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    if (fd < 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0) return 1;
    printf("ready\n");
    fflush(stdout);
    for (;;) pause();  // until killed
}

// Both places held means two tables: terv-stat exits 1 and names the holders
// of each (it once only remarked on it and exited 0).
TEST(UserPlace, TervStatCallsBothPlacesHeldTwoTables) {
    const uid_t me = geteuid();
    Child on_fallback({ATM_TOOL_PATH, "hold", "29058", "1.11", "2.22"});
    ASSERT_EQ(on_fallback.read_line(), "Oms|Tulve|29058|1.11|2.22");
    ASSERT_TRUE(make_runtime_dir(me));
    Child on_runtime([&] { return hold_by_hand(runtime_table_path(me)); });
    ASSERT_EQ(on_runtime.read_line(), "ready");
    Outcome stat_run = as_victim({TERV_STAT_PATH}, me);
    EXPECT_EQ(stat_run.code, 1) << stat_run.out;
    EXPECT_NE(stat_run.out.find("no table can be had: both " + runtime_table_path(me) + " and " +
                                fallback_table_path(me) + " are held: two tables at once; not used now\n"),
              std::string::npos)
        << stat_run.out;
    EXPECT_EQ(holders_of(stat_run.out, runtime_table_path(me)),
              "  held by processes: " + std::to_string(on_runtime.pid()))
        << stat_run.out;
    EXPECT_EQ(holders_of(stat_run.out, fallback_table_path(me)),
              "  held by processes: " + std::to_string(on_fallback.pid()))
        << stat_run.out;
}

// A logout as logind does it without lingering: the runtime directory's
// content removed, then a detached unmount (or only the unmount). The holder
// keeps a table that the library no longer finds: a new process starts
// afresh in the fallback, and terv-stat names the holder left behind (the
// kernel now names its file from the root of the lost mount, "/TERV").
TEST(UserPlace, LogoutAsLogindDoesItLeavesARemovedTableReported) {
    const uid_t me = geteuid();
    for (bool unlink_first : {true, false}) {
        SCOPED_TRACE(unlink_first ? "unlink, then a detached unmount" : "a detached unmount alone");
        ASSERT_TRUE(make_runtime_dir(me));
        Child holder({ATM_TOOL_PATH, "hold", "29058", "1.11", "2.22"});
        ASSERT_EQ(holder.read_line(), "Oms|Tulve|29058|1.11|2.22");
        ASSERT_EQ(holder.read_line(), "ready");
        if (unlink_first) {
            ASSERT_EQ(unlink(runtime_table_path(me).c_str()), 0);
        }
        remove_runtime_dir(me);
        EXPECT_EQ(first_line(as_victim({ATM_TOOL_PATH, "query", "29058"}, me).out), initial_line_1)
            << "the library found the held table";
        Outcome stat_run = as_victim({TERV_STAT_PATH}, me);
        EXPECT_EQ(stat_run.code, 0) << stat_run.out;
        EXPECT_NE(stat_run.out.find("warning: process " + std::to_string(holder.pid()) +
                                    " holds a removed table (" + runtime_table_path(me) + ")"),
                  std::string::npos)
            << stat_run.out;
        EXPECT_NE(stat_run.out.find("table: " + fallback_table_path(me) + "\n"), std::string::npos)
            << stat_run.out;
        holder.close_input();
        EXPECT_EQ(holder.wait(), 0);
    }
}

// A /dev/shm that the user cannot write (mode 0755, root's) cannot take the
// user's table: the library is refused, and terv-stat says the same, with
// the same reason (it once called the place usable).
TEST(UserPlace, FallbackDirectoryTheUserCannotWriteIsNotUsable) {
    NEED_ROOT();
    ASSERT_EQ(chmod("/dev/shm", 0755), 0);
    Outcome queried = as_victim({ATM_TOOL_PATH, "query", "29058"});
    EXPECT_EQ(queried.code, 3) << queried.out;
    const std::string logged = read_file(capture_path());
    const std::string prefix = "<12>TERV: ";
    ASSERT_EQ(logged.rfind(prefix, 0), 0u) << logged;
    const std::string reason = logged.substr(prefix.size(), logged.find('\n') - prefix.size());
    EXPECT_EQ(reason, fallback_table_path(victim) + " cannot be opened: Permission denied; not used");
    Outcome stat_run = as_victim({TERV_STAT_PATH});
    EXPECT_EQ(stat_run.code, 1) << stat_run.out;
    EXPECT_NE(stat_run.out.find("fallback " + fallback_table_path(victim) + ": " + reason + "\n"),
              std::string::npos)
        << stat_run.out;
    EXPECT_NE(stat_run.out.find("no table can be had: " + reason + "\n"), std::string::npos)
        << stat_run.out;
}

// terv-stat beside clients that come and go, each alone on the table and so
// writing it afresh (cut to nothing, then filled; held at that point for a
// while by an interposer, so that terv-stat meets it often rather than by
// rare chance). terv-stat never dies of a signal and never reports what the
// library does not see: every client is served, so every report says the
// table can be had. (It once mapped the table without holding it: SIGBUS,
// or "not a table of this version".)
TEST(UserPlace, TervStatBesideClientsThatComeAndGo) {
    const auto churn = [] {
        int refused = 0;
        struct timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (now = start; now.tv_sec - start.tv_sec < 2; clock_gettime(CLOCK_MONOTONIC, &now)) {
            Child client([] {
                setenv("LD_PRELOAD", SLOW_FILL_PATH, 1);
                setenv("TERV_TEST_SLOW_FILL_US", "2000", 1);
                execl(ATM_TOOL_PATH, ATM_TOOL_PATH, "query", "29058", static_cast<char*>(nullptr));
                return 127;
            });
            client.close_input();
            client.read_all();
            refused += client.wait() != 0;
        }
        return refused == 0 ? 0 : 1;
    };
    Child first(churn), second(churn);
    int runs = 0, wrong = 0;
    std::string first_wrong;
    // For as long as the clients come and go.
    while (first.wait_for(0) < 0 || second.wait_for(0) < 0) {
        int code = 0;
        std::string out = run_to_end({TERV_STAT_PATH}, &code);
        ++runs;
        if (code != 0) {
            if (wrong++ == 0) first_wrong = "exit code " + std::to_string(code) + ":\n" + out;
        }
    }
    EXPECT_EQ(first.wait(), 0) << "a client was refused";
    EXPECT_EQ(second.wait(), 0) << "a client was refused";
    EXPECT_EQ(wrong, 0) << wrong << " of " << runs << " reports went wrong; the first: " << first_wrong;
    printf("%d reports beside clients that came and went for 2 s\n", runs);
}

// A process that sees other mounts (a container, a test with a /dev/shm of
// its own) holds a table of its own at the same name: not the user's table
// here, and not a removed one.
TEST(UserPlace, TableOfAnotherMountNamespaceIsNotCalledRemoved) {
    Child elsewhere([] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("terv-elsewhere", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
            return 126;
        execl(ATM_TOOL_PATH, ATM_TOOL_PATH, "hold", "29058", "1.11", "2.22", static_cast<char*>(nullptr));
        return 127;
    });
    ASSERT_EQ(elsewhere.read_line(), "Oms|Tulve|29058|1.11|2.22");
    Child here({ATM_TOOL_PATH, "hold", "29058"});
    ASSERT_EQ(here.read_line(), initial_line_1);
    Outcome stat_run = as_victim({TERV_STAT_PATH}, geteuid());
    EXPECT_EQ(stat_run.code, 0) << stat_run.out;
    EXPECT_EQ(stat_run.out.find("warning"), std::string::npos) << stat_run.out;
    EXPECT_NE(stat_run.out.find("held by processes: " + std::to_string(here.pid()) + "\n"), std::string::npos)
        << stat_run.out;
}

// One judgement: for each state of the user's object and its directory,
// terv-stat says the table can be had exactly when the library serves a
// process of the user, and names the object that process then holds. (A
// user-owned object of mode 0400 was "usable" to terv-stat, which opened it
// read-only, and refused by the library, which opens it read-write.)
enum class RuntimeDir { none, users, foreign };

struct PlaceStateCase {
    const char* name;
    RuntimeDir runtime;
    bool in_runtime;  // where the object stands; else the fallback
    int mode;         // of the object; 0 for none
    bool second_link;
};

void PrintTo(const PlaceStateCase& c, std::ostream* os) { *os << c.name; }

class PlaceStates : public ::testing::TestWithParam<PlaceStateCase> {};

TEST_P(PlaceStates, TervStatAgreesWithTheLibrary) {
    NEED_ROOT();
    const PlaceStateCase& c = GetParam();
    if (c.runtime == RuntimeDir::users) { ASSERT_TRUE(make_runtime_dir(victim)); }
    if (c.runtime == RuntimeDir::foreign) {
        const std::string dir = "/run/user/" + std::to_string(victim);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chown(dir.c_str(), squatter, squatter), 0);
    }
    const std::string path = c.in_runtime ? runtime_table_path(victim) : fallback_table_path(victim);
    if (c.mode != 0) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(fchown(fd, victim, victim), 0);
        ASSERT_EQ(fchmod(fd, static_cast<mode_t>(c.mode)), 0);
        close(fd);
        if (c.second_link) { ASSERT_EQ(link(path.c_str(), (path + ".bak").c_str()), 0); }
    }
    Outcome stat_run = as_victim({TERV_STAT_PATH});
    ASSERT_TRUE(stat_run.code == 0 || stat_run.code == 1) << stat_run.out;
    Child client([&] { return exec_as(victim, {ATM_TOOL_PATH, "hold", "29058"}); });
    const bool served = client.read_line() == initial_line_1;
    EXPECT_EQ(stat_run.code == 0, served) << "terv-stat:\n" << stat_run.out;
    if (served && stat_run.code == 0) {
        const size_t at = stat_run.out.find("table: ");
        ASSERT_NE(at, std::string::npos) << stat_run.out;
        const std::string named = first_line(stat_run.out.substr(at + 7));
        EXPECT_TRUE(object_held(named)) << "terv-stat names " << named << ":\n" << stat_run.out;
    }
    client.close_input();
    EXPECT_EQ(client.wait(), served ? 0 : 3);
}

INSTANTIATE_TEST_SUITE_P(
    ObjectStates, PlaceStates,
    ::testing::Values(
        PlaceStateCase{"fallback_missing", RuntimeDir::none, false, 0, false},
        PlaceStateCase{"fallback_0400", RuntimeDir::none, false, 0400, false},
        PlaceStateCase{"fallback_0600", RuntimeDir::none, false, 0600, false},
        PlaceStateCase{"fallback_0640", RuntimeDir::none, false, 0640, false},
        PlaceStateCase{"fallback_second_link", RuntimeDir::none, false, 0600, true},
        PlaceStateCase{"runtime_missing", RuntimeDir::users, true, 0, false},
        PlaceStateCase{"runtime_0400", RuntimeDir::users, true, 0400, false},
        PlaceStateCase{"runtime_0600", RuntimeDir::users, true, 0600, false},
        PlaceStateCase{"runtime_0640", RuntimeDir::users, true, 0640, false},
        PlaceStateCase{"runtime_second_link", RuntimeDir::users, true, 0600, true},
        PlaceStateCase{"fallback_0400_beside_runtime_dir", RuntimeDir::users, false, 0400, false},
        PlaceStateCase{"foreign_runtime_dir", RuntimeDir::foreign, false, 0, false},
        PlaceStateCase{"foreign_runtime_dir_fallback_0400", RuntimeDir::foreign, false, 0400, false}),
    [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
