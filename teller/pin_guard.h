// Slows down guessing: after three wrong PINs in a row, each further try
// waits, longer each time (base, 2 base, 4 base, ... up to 32 base), until a
// PIN is right. This only slows one teller down: any local process of the
// user can call ATM itself and try every PIN.
#pragma once

#include <chrono>

namespace teller {

class PinGuard {
public:
    using Clock = std::chrono::steady_clock;
    explicit PinGuard(std::chrono::milliseconds base) : base_(base) {}

    void failed(Clock::time_point now);
    void succeeded() { wrong_ = 0; }
    int wrong_in_a_row() const { return wrong_; }
    // What the next try waits for in all, counted from the last wrong PIN.
    std::chrono::milliseconds next_delay() const;
    // What is left of that wait at `now`; zero when a try may go ahead.
    std::chrono::milliseconds remaining(Clock::time_point now) const;

private:
    std::chrono::milliseconds base_;
    int wrong_ = 0;
    Clock::time_point last_failure_{};
};

// "2 s", or "300 ms" for a wait that is not whole seconds.
const char* describe_wait(std::chrono::milliseconds wait, char* buf, unsigned size);

}  // namespace teller
