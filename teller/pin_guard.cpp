/*
 * Makes PIN tries wait after repeated failures and keeps the count in the locked file, with wrong_
 * and last_failure_ as a working copy. load and store move the state between the two and expect
 * the caller to hold the byte lock, exclusively for store. attempt is the full path: wait, lock,
 * reload, check again, try, record, unlock. Without a descriptor it works on the members alone.
 */
#include "pin_guard.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "lock_file.h"

namespace teller {

namespace {

constexpr char marker[8] = {'T', 'E', 'R', 'V', 'P', 'I', 'N', '1'};
// Eight marker bytes, four for the count, four left zero so that the time starts at 16, and eight
// for the time.
constexpr size_t state_size = 24;
constexpr auto lock_budget = std::chrono::seconds(2);

void put_le(unsigned char* at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t get_le(const unsigned char* at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t{at[i]} << (8 * i);
    return v;
}

}  // namespace

void PinGuard::share_through(int fd) {
    fd_ = fd;
    // Loaded at once so that wrong_in_a_row and next_delay reflect earlier tellers before the
    // first try; if the lock cannot be had, the members stay as they were.
    if (lock(F_RDLCK)) {
        load();
        unlock();
    }
}

bool PinGuard::lock(short type) const {
    // Nobody keeps the state for more than a PIN lookup, unless stopped.
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(lock_budget);
    return terv::lock_byte_within(fd_, type, pin_guard_byte, wait.count()) ==
           terv::ByteLockWait::locked;
}

void PinGuard::unlock() const { terv::lock_byte(fd_, F_OFD_SETLK, F_UNLCK, pin_guard_byte); }

void PinGuard::load() const {
    unsigned char buf[state_size] = {};
    ssize_t n = pread(fd_, buf, sizeof buf, 0);
    if (n != static_cast<ssize_t>(sizeof buf) || memcmp(buf, marker, sizeof marker) != 0) {
        wrong_ = 0;
        last_failure_ = {};
        return;
    }
    uint64_t count = get_le(buf + 8, 4);
    // Capped before the cast, so a damaged count cannot turn negative; 1000 is also where failed
    // and attempt stop counting.
    wrong_ = count > 1000 ? 1000 : static_cast<int>(count);
    auto ns = static_cast<int64_t>(get_le(buf + 16, 8));
    last_failure_ = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

void PinGuard::store() const {
    unsigned char buf[state_size] = {};
    memcpy(buf, marker, sizeof marker);
    put_le(buf + 8, static_cast<uint64_t>(wrong_), 4);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(last_failure_.time_since_epoch());
    put_le(buf + 16, static_cast<uint64_t>(ns.count()), 8);
    // A failed write leaves the old state: the count then does not grow,
    // which the user could arrange anyway by rewriting the file.
    (void)!pwrite(fd_, buf, sizeof buf, 0);
}

void PinGuard::failed(Clock::time_point now) {
    bool shared = fd_ >= 0 && lock(F_WRLCK);
    // Reloaded under the lock first, or a wrong PIN counted by another teller since the last load
    // would be overwritten.
    if (shared) load();
    if (wrong_ < 1000) ++wrong_;
    last_failure_ = now;
    if (shared) {
        store();
        unlock();
    }
}

void PinGuard::succeeded() {
    bool shared = fd_ >= 0 && lock(F_WRLCK);
    // The time may stay, since a count under three gives no wait whatever the time.
    wrong_ = 0;
    if (shared) {
        store();
        unlock();
    }
}

std::chrono::milliseconds PinGuard::next_delay() const {
    if (wrong_ < 3) return std::chrono::milliseconds(0);
    // With a base of 2000 ms, three wrong PINs give 2 s, four give 4 s, and eight or more stay at
    // 64 s.
    int doublings = wrong_ - 3 < 5 ? wrong_ - 3 : 5;
    return base_ * (1 << doublings);
}

std::chrono::milliseconds PinGuard::left_at(Clock::time_point now) const {
    // Rounded up: a wait cut short by rounding would be no wait at all.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(last_failure_ + next_delay() - now);
    if (left.count() <= 0) return std::chrono::milliseconds(0);
    // A time from the future (another boot's, or a damaged file) waits no
    // longer than the delay itself.
    return left > next_delay() ? next_delay() : left;
}

std::chrono::milliseconds PinGuard::remaining(Clock::time_point now) const {
    // Without the lock the answer comes from the last known state; attempt checks again under its
    // own lock.
    if (fd_ >= 0 && lock(F_RDLCK)) {
        load();
        unlock();
    }
    return left_at(now);
}

PinGuard::Try PinGuard::attempt(const std::function<bool()>& try_pin,
                                const std::function<bool()>& keep_waiting) {
    for (;;) {
        auto wait = remaining(Clock::now());
        if (wait.count() > 0) {
            if (keep_waiting && !keep_waiting()) return Try::given_up;
            // Short naps, so that keep_waiting is asked often and the next round sees a PIN tried
            // elsewhere.
            std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(100)));
            continue;
        }
        bool shared = fd_ >= 0;
        if (shared) {
            if (!lock(F_WRLCK)) return Try::busy;
            load();
            if (left_at(Clock::now()).count() > 0) {  // a wrong PIN elsewhere meanwhile
                unlock();
                continue;
            }
        }
        // When the state is shared, the lock is still held here, so another teller's attempt
        // cannot start its own try until this result is stored.
        bool right = try_pin();
        if (right) {
            wrong_ = 0;
        } else {
            if (wrong_ < 1000) ++wrong_;
            last_failure_ = Clock::now();
        }
        if (shared) {
            store();
            unlock();
        }
        return right ? Try::right : Try::wrong;
    }
}

// Returns buf itself, so the text lasts only as long as the caller's buffer. 4000 ms gives "4 s",
// 1500 ms gives "1500 ms".
const char* describe_wait(std::chrono::milliseconds wait, char* buf, unsigned size) {
    long long ms = static_cast<long long>(wait.count());
    if (ms % 1000 == 0)
        snprintf(buf, size, "%lld s", ms / 1000);
    else
        snprintf(buf, size, "%lld ms", ms);
    return buf;
}

}  // namespace teller
