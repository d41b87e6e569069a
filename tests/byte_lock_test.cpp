// The byte lock's wait (src/linux/byte_lock.h) against a lock that another
// process holds: taken at once when free, taken when the holder lets go or
// ends, given up at the deadline or when the caller says so, and no signal
// or timer of the process touched on the way.
#include "byte_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t ms = 1000000;
constexpr int64_t at = 70;

class ByteLock : public ::testing::Test {
protected:
    void SetUp() override {
        char path[] = "/tmp/byte_lock_test.XXXXXX";
        fd_ = mkstemp(path);
        ASSERT_GE(fd_, 0);
        unlink(path);
    }
    void TearDown() override {
        if (holder_ > 0) {
            kill(holder_, SIGKILL);
            waitpid(holder_, nullptr, 0);
        }
        close(fd_);
    }

    // A process with its own open file description of the file that holds a
    // lock of `type` on `at`, keeps it for hold_ms (forever when negative)
    // and then ends; returns once the lock is held.
    void hold_elsewhere(short type, int hold_ms) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        holder_ = fork();
        ASSERT_GE(holder_, 0);
        if (holder_ == 0) {
            char self[64];
            snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
            int own = open(self, O_RDWR);
            bool held = own >= 0 && terv::lock_byte(own, F_OFD_SETLK, type, at);
            (void)!write(ready[1], held ? "y" : "n", 1);
            if (hold_ms < 0) pause();
            usleep(static_cast<useconds_t>(hold_ms) * 1000);
            _exit(0);
        }
        close(ready[1]);
        char answer = 0;
        ASSERT_EQ(read(ready[0], &answer, 1), 1);
        close(ready[0]);
        ASSERT_EQ(answer, 'y');
    }

    int fd_ = -1;
    pid_t holder_ = -1;
};

struct Asked {
    int times = 0;
    int say_yes = 0;  // how many times to answer "keep waiting"
};

bool ask(void* ctx) {
    auto* a = static_cast<Asked*>(ctx);
    return a->times++ < a->say_yes;
}

TEST_F(ByteLock, FreeByteIsTakenAtOnceAndWithoutAsking) {
    for (short type : {short{F_RDLCK}, short{F_WRLCK}}) {
        Asked asked;
        terv::KeepWaiting keep = {ask, &asked};
        EXPECT_EQ(terv::lock_byte_within(fd_, type, at, 0, &keep), terv::ByteLockWait::locked);
        EXPECT_EQ(asked.times, 0);
        EXPECT_TRUE(terv::lock_byte(fd_, F_OFD_SETLK, F_UNLCK, at));
    }
}

TEST_F(ByteLock, SharedLocksGoTogetherAndKeepOutAWriter) {
    hold_elsewhere(F_RDLCK, -1);
    EXPECT_EQ(terv::lock_byte_within(fd_, F_RDLCK, at, 0), terv::ByteLockWait::locked);
    EXPECT_TRUE(terv::lock_byte(fd_, F_OFD_SETLK, F_UNLCK, at));
    EXPECT_EQ(terv::lock_byte_within(fd_, F_WRLCK, at, 0), terv::ByteLockWait::timed_out);
    EXPECT_EQ(terv::lock_probe(fd_, F_WRLCK, at), 1);
    EXPECT_EQ(terv::lock_probe(fd_, F_RDLCK, at), 0);
}

TEST_F(ByteLock, KeptLockTimesOutAtTheDeadlineNotBefore) {
    hold_elsewhere(F_WRLCK, -1);
    for (int64_t wait : {int64_t{0}, 30 * ms, 250 * ms}) {
        Asked asked{0, 1000};
        terv::KeepWaiting keep = {ask, &asked};
        auto start = Clock::now();
        EXPECT_EQ(terv::lock_byte_within(fd_, F_WRLCK, at, wait, &keep),
                  terv::ByteLockWait::timed_out);
        auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
        EXPECT_GE(waited.count(), wait);
        // Asked once for each whole 100 ms of the wait, never after the deadline.
        EXPECT_LE(asked.times, static_cast<int>(wait / (100 * ms))) << wait;
        if (wait == 250 * ms) {
            EXPECT_GE(asked.times, 1);
        }
    }
}

TEST_F(ByteLock, LockIsTakenOnceTheHolderEnds) {
    hold_elsewhere(F_WRLCK, 150);
    EXPECT_EQ(terv::lock_byte_within(fd_, F_WRLCK, at, 20000 * ms), terv::ByteLockWait::locked);
    EXPECT_EQ(waitpid(holder_, nullptr, WNOHANG), holder_);  // it had ended
    holder_ = -1;
}

TEST_F(ByteLock, CallerGivesUpWhenAsked) {
    hold_elsewhere(F_WRLCK, -1);
    for (int yes : {0, 2}) {
        Asked asked{0, yes};
        terv::KeepWaiting keep = {ask, &asked};
        EXPECT_EQ(terv::lock_byte_within(fd_, F_WRLCK, at, 20000 * ms, &keep),
                  terv::ByteLockWait::given_up);
        EXPECT_EQ(asked.times, yes + 1);
    }
}

TEST_F(ByteLock, OtherErrorsFailAtOnce) {
    errno = 0;
    EXPECT_EQ(terv::lock_byte_within(-1, F_WRLCK, at, 1000 * ms), terv::ByteLockWait::failed);
    EXPECT_EQ(errno, EBADF);
}

extern "C" void on_alarm(int) {}

// The wait leaves SIGALRM and the process's interval timer as they were: a
// program that uses them for its own ends keeps them.
TEST_F(ByteLock, WaitTouchesNoSignalOrTimer) {
    hold_elsewhere(F_WRLCK, -1);
    struct sigaction mine = {}, before = {}, after = {};
    mine.sa_handler = on_alarm;
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &mine, &before), 0);
    struct itimerval timer = {{0, 0}, {60, 0}}, left = {};
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
    Asked asked{0, 1000};
    terv::KeepWaiting keep = {ask, &asked};
    EXPECT_EQ(terv::lock_byte_within(fd_, F_WRLCK, at, 250 * ms, &keep),
              terv::ByteLockWait::timed_out);
    ASSERT_EQ(getitimer(ITIMER_REAL, &left), 0);
    EXPECT_TRUE(left.it_value.tv_sec > 0 || left.it_value.tv_usec > 0);  // still running
    ASSERT_EQ(sigaction(SIGALRM, &before, &after), 0);
    EXPECT_EQ(after.sa_handler, on_alarm);
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
}

}  // namespace
