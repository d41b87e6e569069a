// Open-file-description locks on single bytes of a file, taken at once or
// within a deadline: one implementation for the place code (user_place.cpp)
// and the teller's locks (its customers' locks and its wrong-PIN state).
//
// The wait polls: F_OFD_SETLK is tried again after naps that grow from
// 50 us to 4 ms, so that a lock held for microseconds costs little and one
// held by a stopped process costs a few hundred tries a second. No signal
// and no timer is taken over, so the wait can run in a library or in a
// program that uses SIGALRM itself; the uncontended case is one fcntl. A
// lock is let go when its open file description is closed (every lock of
// this kind is dropped when its process ends in any way), so a waiter never
// waits for a holder that is gone.
#pragma once

#include <stdint.h>

namespace terv {

// One lock operation on byte `at` of fd: cmd is F_OFD_SETLK or F_OFD_SETLKW,
// type F_RDLCK, F_WRLCK or F_UNLCK. Retries when a signal interrupts it
// (a hundred times at most: then false with errno EINTR); false with errno
// set otherwise.
bool lock_byte(int fd, int cmd, short type, int64_t at);

// Whether a failed F_OFD_SETLK with error err means that another open file
// description holds a conflicting lock (rather than that the kernel could
// not tell).
bool lock_held_by_another(int err);

// Whether another open file description holds a lock on byte `at` of fd
// that conflicts with a lock of `type`: 1 when one does, 0 when none does,
// -1 when the kernel cannot tell. Takes nothing.
int lock_probe(int fd, short type, int64_t at);

// Asked about every 100 ms while a lock is waited for: false gives up.
struct KeepWaiting {
    bool (*ask)(void* ctx);
    void* ctx;
};

// Calls step(spent_ns) until it answers (1 or 0), napping between calls as
// a lock wait does (from 50 us, doubling to 4 ms); -1 from step is "not
// yet". Once wait_ns is spent the answer is when_spent. The one wait loop
// of the layer; bounded even when the clock cannot be read.
bool answer_within(int (*step)(void* ctx, int64_t spent_ns), void* ctx, int64_t wait_ns,
                   bool when_spent);

template <typename Step>
bool answer_within(Step step, int64_t wait_ns, bool when_spent) {
    return answer_within(
        [](void* ctx, int64_t spent_ns) { return (*static_cast<Step*>(ctx))(spent_ns); }, &step,
        wait_ns, when_spent);
}

enum class ByteLockWait {
    locked,     // held now
    timed_out,  // another holder kept it until the deadline
    given_up,   // keep_waiting said no
    failed,     // the kernel refused the lock for another reason (errno says)
};

// Takes a lock of `type` (F_RDLCK or F_WRLCK) on byte `at` of fd, waiting
// at most wait_ns for a conflicting holder (0: one try) and asking
// keep_waiting (when not null) every 100 ms of the wait.
ByteLockWait lock_byte_within(int fd, short type, int64_t at, int64_t wait_ns,
                              const KeepWaiting* keep_waiting = nullptr);

}  // namespace terv
