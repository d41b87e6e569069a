/*
 * Maps a customer's name to one byte of the lock file and keeps that byte write-locked while a
 * Held lives. The Held constructor borrows the descriptor from CustomerLocks, waits up to the
 * deadline, and leaves either ok_ set or a code with its reason. Held objects made from one
 * CustomerLocks share its descriptor, so it must outlive them, and they do not exclude one
 * another.
 */
#include "customer_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <chrono>

#include "lock_file.h"

namespace teller {

namespace {

// How long a transaction waits for another teller's transaction on the same
// customer, which takes microseconds unless that teller is stopped or stuck.
constexpr auto lock_budget = std::chrono::seconds(2);

// FNV-1a over "FIRST\0LAST", folded into the lock file's range for customers.
long lock_byte_for(const std::string& first, const std::string& last) {
    std::string key = first;
    // The separator keeps "AB" + "C" and "A" + "BC" from hashing as the same text.
    key.push_back('\0');
    key += last;
    uint64_t hash = 14695981039346656037ull;
    for (char ch : key) {
        hash ^= static_cast<unsigned char>(ch);
        hash *= 1099511628211ull;
    }
    return customer_lock_first_byte + static_cast<long>(hash % customer_lock_bytes);
}

bool ask(void* ctx) { return (*static_cast<const CustomerLocks::KeepWaiting*>(ctx))(); }

}  // namespace

CustomerLocks::~CustomerLocks() {
    if (fd_ >= 0) close(fd_);
}

bool CustomerLocks::open(std::string* why) {
    int fd = open_lock_file(why);
    if (fd >= 0) fd_ = fd;
    // A negative result other than -1 still counts as success: fd_ stays unset and fd() tries
    // again later.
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
        code_ = Code::store_unavailable;
        return;
    }
    // A default time_point, the clock's epoch, stands for no deadline given.
    if (deadline == std::chrono::steady_clock::time_point{})
        deadline = std::chrono::steady_clock::now() + lock_budget;
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now());
    terv::KeepWaiting keep = {ask, const_cast<KeepWaiting*>(&keep_waiting)};
    // An empty keep_waiting is passed as null, since calling an empty std::function throws.
    terv::ByteLockWait waited = terv::lock_byte_within(fd_, F_WRLCK, byte_, wait.count(),
                                                       keep_waiting ? &keep : nullptr);
    ok_ = waited == terv::ByteLockWait::locked;
    if (waited == terv::ByteLockWait::timed_out) {
        code_ = Code::busy;
        why_ = "another teller is busy with this customer; try again";
    } else if (waited == terv::ByteLockWait::given_up) {
        code_ = Code::cancelled;
        why_ = "given up while another teller was busy with this customer; nothing was done";
    } else if (!ok_) {
        code_ = Code::store_unavailable;
        why_ = std::string("cannot lock the customer's account: ") + strerror(errno);
    }
}

CustomerLocks::Held::~Held() {
    // Unlocking without having locked could drop the same byte's lock taken through this
    // descriptor by another Held.
    if (ok_) terv::lock_byte(fd_, F_OFD_SETLK, F_UNLCK, byte_);
}

}  // namespace teller
