// Slows down guessing: after three wrong PINs in a row, each further try
// waits, longer each time (base, 2 base, 4 base, ... up to 32 base), until a
// PIN is right.
//
// The count and the time of the last wrong PIN are kept in the user's
// teller lock file (lock_file.h), so that every teller of the user shares
// them and a teller started afresh goes on where the last one stopped:
//   content bytes 0-23  the state: "TERVPIN1", the count of wrong PINs in a
//                       row (32 bits), the CLOCK_MONOTONIC time of the last
//                       one in ns (64 bits); little-endian, fixed widths, so
//                       32-bit and 64-bit tellers read the same.
//   lock byte pin_guard_byte  held exclusively while a teller reads, tries
//                       a PIN and writes the result (attempt), or changes
//                       the state; held shared while it only reads it.
// A teller killed at any instant leaves the old or the new state (one
// pwrite of 24 bytes under the lock) and its lock goes with it. A file
// without the marker (new, or damaged) counts as no wrong PIN. The file is
// the user's own, so this only slows down the teller: any local process of
// the user can rewrite it, or call ATM itself and try every PIN.
#pragma once

#include <chrono>
#include <functional>

namespace teller {

class PinGuard {
public:
    using Clock = std::chrono::steady_clock;
    explicit PinGuard(std::chrono::milliseconds base) : base_(base) {}

    // From now on the state lives in the lock file open at fd (not owned),
    // shared with the user's other tellers; without it, in this object only.
    void share_through(int fd);

    void failed(Clock::time_point now);
    void succeeded();
    int wrong_in_a_row() const { return wrong_; }
    // What the next try waits for in all, counted from the last wrong PIN.
    std::chrono::milliseconds next_delay() const;
    // What is left of that wait at `now` (the shared state read anew); zero
    // when a try may go ahead.
    std::chrono::milliseconds remaining(Clock::time_point now) const;

    enum class Try { right, wrong, busy, given_up };
    // One try of a PIN, the wait served first so that it cannot be skipped:
    // sleeps what is left of it, then with the state held exclusively looks
    // again (another teller may have had a wrong PIN meanwhile), runs
    // try_pin and records what it says. busy when another teller keeps the
    // state held for two seconds, given_up when keep_waiting (asked about
    // every 100 ms of the wait) says no; try_pin is then not run.
    Try attempt(const std::function<bool()>& try_pin,
                const std::function<bool()>& keep_waiting = {});

private:
    bool lock(short type) const;
    void unlock() const;
    void load() const;   // the shared state into wrong_ and last_failure_
    void store() const;  // and back
    std::chrono::milliseconds left_at(Clock::time_point now) const;

    std::chrono::milliseconds base_;
    int fd_ = -1;
    mutable int wrong_ = 0;
    mutable Clock::time_point last_failure_{};
};

// "2 s", or "300 ms" for a wait that is not whole seconds.
const char* describe_wait(std::chrono::milliseconds wait, char* buf, unsigned size);

}  // namespace teller
