#include "pin_guard.h"

#include <stdio.h>

namespace teller {

void PinGuard::failed(Clock::time_point now) {
    if (wrong_ < 1000) ++wrong_;
    last_failure_ = now;
}

std::chrono::milliseconds PinGuard::next_delay() const {
    if (wrong_ < 3) return std::chrono::milliseconds(0);
    int doublings = wrong_ - 3 < 5 ? wrong_ - 3 : 5;
    return base_ * (1 << doublings);
}

std::chrono::milliseconds PinGuard::remaining(Clock::time_point now) const {
    // Rounded up: a wait cut short by rounding would be no wait at all.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(last_failure_ + next_delay() - now);
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

const char* describe_wait(std::chrono::milliseconds wait, char* buf, unsigned size) {
    long long ms = static_cast<long long>(wait.count());
    if (ms % 1000 == 0)
        snprintf(buf, size, "%lld s", ms / 1000);
    else
        snprintf(buf, size, "%lld ms", ms);
    return buf;
}

}  // namespace teller
