/*
 * Keeps the times of recent wrong PINs and makes the next try wait for them. attempt sleeps while
 * remaining reports time left, then takes the exclusive lock, reloads, checks the wait again, runs
 * the lookup and stores a wrong result before unlocking. Once share_through has set a descriptor,
 * count_ and times_ are a copy of the file's state, refreshed by load under the lock; without one
 * they are the state itself.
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

constexpr char marker[8] = {'T', 'E', 'R', 'V', 'P', 'I', 'N', '2'};
constexpr char old_marker[8] = {'T', 'E', 'R', 'V', 'P', 'I', 'N', '1'};
constexpr size_t state_size = 16 + 8 * PinGuard::kept;
constexpr size_t old_state_size = 24;
constexpr auto lock_budget = std::chrono::seconds(2);

void put_le(unsigned char* at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t get_le(const unsigned char* at, int bytes) {
    uint64_t v = 0;
    // Widened to 64 bits before the shift: an unsigned char would become an int, too narrow for
    // shifts of 32 and more.
    for (int i = 0; i < bytes; ++i) v |= uint64_t{at[i]} << (8 * i);
    return v;
}

PinGuard::Clock::time_point time_at(const unsigned char* at) {
    auto ns = std::chrono::nanoseconds(static_cast<int64_t>(get_le(at, 8)));
    return PinGuard::Clock::time_point(
        std::chrono::duration_cast<PinGuard::Clock::duration>(ns));
}

}  // namespace

void PinGuard::share_through(int fd) {
    // Only the first usable descriptor is taken, so log_in can call this before every try.
    if (fd < 0 || fd_ >= 0) return;
    int alone = count_;
    Clock::time_point mine[kept];
    std::copy(times_, times_ + kept, mine);
    fd_ = fd;
    if (!lock(F_WRLCK)) return;
    load();
    // load has replaced count_ and times_, so this teller's own times are added from the copy,
    // oldest first.
    for (int i = alone - 1; i >= 0; --i) add_wrong(mine[i]);
    if (alone > 0) store();
    unlock();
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
    count_ = 0;
    if (n >= static_cast<ssize_t>(old_state_size) && memcmp(buf, old_marker, 8) == 0) {
        uint64_t wrong = get_le(buf + 8, 4);
        count_ = static_cast<int>(std::min<uint64_t>(wrong, kept));
        std::fill(times_, times_ + count_, time_at(buf + 16));
        return;
    }
    if (n != static_cast<ssize_t>(sizeof buf) || memcmp(buf, marker, sizeof marker) != 0) return;
    // The count comes from the file and is capped at kept, or the loop could write past times_.
    count_ = static_cast<int>(std::min<uint64_t>(get_le(buf + 8, 4), kept));
    for (int i = 0; i < count_; ++i) times_[i] = time_at(buf + 16 + 8 * static_cast<size_t>(i));
}

void PinGuard::store() const {
    unsigned char buf[state_size] = {};
    memcpy(buf, marker, sizeof marker);
    put_le(buf + 8, static_cast<uint64_t>(count_), 4);
    for (int i = 0; i < count_; ++i) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(times_[i].time_since_epoch());
        put_le(buf + 16 + 8 * static_cast<size_t>(i), static_cast<uint64_t>(ns.count()), 8);
    }
    // A failed write leaves the old state: the count then does not grow,
    // which the user could arrange anyway by rewriting the file.
    (void)!pwrite(fd_, buf, sizeof buf, 0);
}

// Kept newest first; the oldest of kept+1 goes.
void PinGuard::add_wrong(Clock::time_point at) const {
    // Older times move down one slot until the new one fits: 25 added to 30, 20, 10 gives 30, 25,
    // 20, 10. With all eight slots in use i starts at 7, so the last time is overwritten.
    int i = std::min(count_, kept - 1);
    for (; i > 0 && times_[i - 1] < at; --i) times_[i] = times_[i - 1];
    times_[i] = at;
    if (count_ < kept) ++count_;
}

int PinGuard::recent_at(Clock::time_point now) const {
    int recent = 0;
    for (int i = 0; i < count_; ++i)
        if (now - times_[i] < window) ++recent;
    return recent;
}

std::chrono::milliseconds PinGuard::delay_for(int recent) const {
    if (recent < 3) return std::chrono::milliseconds(0);
    // With a base of 2000 ms, three wrong PINs wait 2 s, five wait 8 s, and eight, the most kept,
    // 64 s.
    int doublings = recent - 3 < 5 ? recent - 3 : 5;
    return base_ * (1 << doublings);
}

// For example, four recent wrong PINs at a base of 2000 ms give a delay of 4000 ms; 1500 ms after
// the newest, 2500 ms are left.
std::chrono::milliseconds PinGuard::left_at(Clock::time_point now) const {
    auto delay = delay_for(recent_at(now));
    if (delay.count() == 0) return delay;
    // Rounded up: a wait cut short by rounding would be no wait at all.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(times_[0] + delay - now);
    if (left.count() <= 0) return std::chrono::milliseconds(0);
    // A time from the future (another boot's, or a damaged file) waits no
    // longer than the delay itself.
    return left > delay ? delay : left;
}

std::chrono::milliseconds PinGuard::remaining(Clock::time_point now) const {
    // If the lock cannot be had, the times last read are used.
    if (fd_ >= 0 && lock(F_RDLCK)) {
        load();
        unlock();
    }
    return left_at(now);
}

PinGuard::Try PinGuard::attempt(const std::function<Pin()>& try_pin,
                                const std::function<bool()>& keep_waiting) {
    for (;;) {
        auto wait = remaining(Clock::now());
        if (wait.count() > 0) {
            if (keep_waiting && !keep_waiting()) return Try::given_up;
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
        // Runs with the lock held when the state is shared, so a slow lookup keeps other tellers
        // out; they give up as busy after two seconds.
        Pin found = try_pin();
        if (found == Pin::wrong) {
            add_wrong(Clock::now());
            if (shared) store();
        }
        if (shared) unlock();
        return found == Pin::right ? Try::right : found == Pin::wrong ? Try::wrong : Try::unavailable;
    }
}

// 2000 ms gives "2 s" and 1500 ms gives "1500 ms"; the result is buf itself, valid as long as the
// caller's buffer.
const char* describe_wait(std::chrono::milliseconds wait, char* buf, unsigned size) {
    long long ms = static_cast<long long>(wait.count());
    if (ms % 1000 == 0)
        snprintf(buf, size, "%lld s", ms / 1000);
    else
        snprintf(buf, size, "%lld ms", ms);
    return buf;
}

}  // namespace teller
