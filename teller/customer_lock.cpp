#include "customer_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>

#include "lock_file.h"

namespace teller {

namespace {

// How long a transaction waits for another teller's transaction on the same
// customer, which takes microseconds unless that teller is stopped or stuck.
constexpr auto lock_budget = std::chrono::seconds(2);

enum class Waited { locked, timed_out, given_up, failed };

// FNV-1a over "FIRST\0LAST", folded into the lock file's range for customers.
long lock_byte_for(const std::string& first, const std::string& last) {
    std::string key = first;
    key.push_back('\0');
    key += last;
    uint64_t hash = 14695981039346656037ull;
    for (char ch : key) {
        hash ^= static_cast<unsigned char>(ch);
        hash *= 1099511628211ull;
    }
    return customer_lock_first_byte + static_cast<long>(hash % customer_lock_bytes);
}

bool set_lock(int fd, long byte, short type, int command) {
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    return fcntl(fd, command, &fl) == 0;
}

extern "C" void on_lock_timer(int) {}

// Waits for the lock until deadline. An interval timer interrupts the wait
// every 100 ms (a single alarm could fire just before the wait begins and
// be lost); its signal has no SA_RESTART, so the wait returns EINTR, and
// keep_waiting is asked at each tick.
Waited wait_for_lock(int fd, long byte, const CustomerLocks::KeepWaiting& keep_waiting,
                     std::chrono::steady_clock::time_point deadline) {
    struct sigaction sa = {}, old_sa = {};
    sa.sa_handler = on_lock_timer;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old_sa);
    struct itimerval tick = {{0, 100000}, {0, 100000}}, off = {};
    setitimer(ITIMER_REAL, &tick, nullptr);
    Waited result = Waited::failed;
    int error = 0;
    for (;;) {
        if (set_lock(fd, byte, F_WRLCK, F_OFD_SETLKW)) {
            result = Waited::locked;
            break;
        }
        error = errno;
        if (error != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            result = Waited::timed_out;
            break;
        }
        if (keep_waiting && !keep_waiting()) {
            result = Waited::given_up;
            break;
        }
    }
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_sa, nullptr);
    errno = error;
    return result;
}

}  // namespace

CustomerLocks::~CustomerLocks() {
    if (fd_ >= 0) close(fd_);
}

bool CustomerLocks::open(std::string* why) {
    int fd = open_lock_file(why);
    if (fd >= 0) fd_ = fd;
    return fd != -1;
}

int CustomerLocks::fd(std::string* why) const {
    if (fd_ < 0) {
        std::string reason;
        int fd = open_lock_file(&reason);
        if (fd < 0) *why = "cannot open the teller's lock file: " + reason;
        else fd_ = fd;
    }
    return fd_;
}

CustomerLocks::Held::Held(const CustomerLocks& locks, const std::string& first,
                          const std::string& last, const KeepWaiting& keep_waiting,
                          std::chrono::steady_clock::time_point deadline)
    : fd_(-1), byte_(lock_byte_for(first, last)) {
    fd_ = locks.fd(&why_);
    if (fd_ < 0) {
        code_ = "store-unavailable";
        return;
    }
    ok_ = set_lock(fd_, byte_, F_WRLCK, F_OFD_SETLK);  // the common case: nobody else
    if (ok_) return;
    Waited waited = Waited::failed;
    if (errno == EAGAIN || errno == EACCES) {
        if (deadline == std::chrono::steady_clock::time_point{})
            deadline = std::chrono::steady_clock::now() + lock_budget;
        waited = wait_for_lock(fd_, byte_, keep_waiting, deadline);
    }
    ok_ = waited == Waited::locked;
    if (waited == Waited::timed_out) {
        code_ = "busy";
        why_ = "another teller is busy with this customer; try again";
    } else if (waited == Waited::given_up) {
        code_ = "cancelled";
        why_ = "given up while another teller was busy with this customer; nothing was done";
    } else if (!ok_) {
        code_ = "store-unavailable";
        why_ = std::string("cannot lock the customer's account: ") + strerror(errno);
    }
}

CustomerLocks::Held::~Held() {
    if (ok_) set_lock(fd_, byte_, F_UNLCK, F_OFD_SETLK);
}

}  // namespace teller
