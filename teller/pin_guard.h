// Slows down guessing: once three wrong PINs have been typed within the
// last hour, each further try waits, longer for each further wrong PIN of
// that hour (base, 2 base, 4 base, ... up to 32 base), counted from the
// last wrong PIN. A right PIN changes nothing of it: whatever came between,
// the wait follows the wrong PINs of a sliding hour, so a guesser who knows
// one PIN gains nothing by typing it between guesses.
//
// The times of the last eight wrong PINs are kept in the user's teller lock
// file (lock_file.h), so that every teller of the user shares them and a
// teller started afresh goes on where the last one stopped:
//   content bytes 0-79  the state: "TERVPIN2", the number of times that
//                       follow (32 bits), 32 bits of zero, then eight
//                       CLOCK_MONOTONIC times in ns (64 bits each), the
//                       newest first; little-endian, fixed widths, so
//                       32-bit and 64-bit tellers read the same. A file
//                       of the earlier form ("TERVPIN1", a count of wrong
//                       PINs in a row and the time of the last one) is
//                       read as that many wrong PINs at that time.
//   lock byte pin_guard_byte  held exclusively while a teller reads, tries
//                       a PIN and writes the result (attempt); held shared
//                       while it only reads the state.
// A teller killed at any instant leaves the old or the new state (one
// pwrite of 80 bytes under the lock) and its lock goes with it. A file
// without a marker (new, or damaged) counts as no wrong PIN. The file is
// the user's own, so this only slows down the teller: any local process of
// the user can rewrite it, or call ATM itself and try every PIN.
#pragma once

#include <chrono>
#include <functional>

namespace teller {

class PinGuard {
public:
    using Clock = std::chrono::steady_clock;
    // How long a wrong PIN counts.
    static constexpr std::chrono::hours window{1};
    static constexpr int kept = 8;  // enough for the longest wait

    explicit PinGuard(std::chrono::milliseconds base) : base_(base) {}

    // From now on the state lives in the lock file open at fd (not owned),
    // shared with the user's other tellers; what this teller counted alone
    // until then is added to it.
    void share_through(int fd);
    bool shared() const { return fd_ >= 0; }

    // The wrong PINs of the last hour, as last read.
    int wrong_recently() const { return recent_at(Clock::now()); }
    // What the next try waits for in all, counted from the last wrong PIN.
    std::chrono::milliseconds next_delay() const { return delay_for(recent_at(Clock::now())); }
    // What is left of that wait at `now` (the shared state read anew); zero
    // when a try may go ahead.
    std::chrono::milliseconds remaining(Clock::time_point now) const;

    // What trying a PIN found: right, nobody with it, or no table to look
    // in (then the try is not counted: a PIN that was not looked up was
    // not guessed).
    enum class Pin { right, wrong, unavailable };
    enum class Try { right, wrong, unavailable, busy, given_up };
    // One try of a PIN, the wait served first so that it cannot be skipped:
    // sleeps what is left of it, then with the state held exclusively looks
    // again (another teller may have had a wrong PIN meanwhile), runs
    // try_pin and records a wrong PIN. busy when another teller keeps the
    // state held for two seconds, given_up when keep_waiting (asked about
    // every 100 ms of the wait) says no; try_pin is then not run.
    Try attempt(const std::function<Pin()>& try_pin,
                const std::function<bool()>& keep_waiting = {});

private:
    bool lock(short type) const;
    void unlock() const;
    void load() const;   // the shared state into times_
    void store() const;  // and back
    void add_wrong(Clock::time_point at) const;
    int recent_at(Clock::time_point now) const;
    std::chrono::milliseconds delay_for(int recent) const;
    std::chrono::milliseconds left_at(Clock::time_point now) const;

    std::chrono::milliseconds base_;
    int fd_ = -1;
    mutable int count_ = 0;  // of times_ in use
    mutable Clock::time_point times_[kept] = {};  // newest first
};

// "2 s", or "300 ms" for a wait that is not whole seconds.
const char* describe_wait(std::chrono::milliseconds wait, char* buf, unsigned size);

}  // namespace teller
