// Serializes the teller's transactions per customer across all the user's
// teller processes. TERV offers query and update but no compare-and-swap, so
// two tellers doing read-modify-write on one account at once would lose an
// update; every teller therefore does its query-compute-update while holding
// the customer's lock.
//
// The locks are open-file-description locks on single bytes of a lock file
// of the user's own (see open_lock_file), waited for as byte_lock.h says:
// no signal or timer of the process is touched. A customer's byte is
// chosen from a hash of the customer's name, never of the PIN: lock ranges
// are visible to every user in /proc/locks. Two customers that share a byte
// only wait for each other. The kernel drops a lock when its process ends in
// any way, so a teller killed mid-transaction blocks nobody; the table's own
// update is whole-or-nothing, so nothing half-done is left either. A teller
// stopped (SIGSTOP) inside a transaction keeps its lock: the others wait for
// it until their deadline and then refuse that customer's transaction
// (busy), or give up sooner when their caller says so (cancelled).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "refusal.h"

namespace teller {

class CustomerLocks {
public:
    CustomerLocks() = default;
    ~CustomerLocks();
    CustomerLocks(const CustomerLocks&) = delete;
    CustomerLocks& operator=(const CustomerLocks&) = delete;

    // Opens the user's lock file; false with a one-line reason in *why. While
    // this teller holds no table the lock file is opened later, by the first
    // transaction.
    bool open(std::string* why);
    // The lock file's descriptor (the wrong-PIN state lives in it too), or
    // -1 while it is not open.
    int file() const { return fd_; }
    // The descriptor, opened now if it is not yet; -1 with why.
    int fd(std::string* why) const;

    // Asked about every 100 ms while a lock is waited for; false gives up.
    using KeepWaiting = std::function<bool()>;

    // Holds the lock of one customer while it lives.
    class Held {
    public:
        // The customer is named by first and last name, as the record has
        // them. Waits for another holder until `deadline` (two seconds from
        // now unless given), asking keep_waiting (when given) as it goes.
        Held(const CustomerLocks& locks, const std::string& first, const std::string& last,
             const KeepWaiting& keep_waiting = {},
             std::chrono::steady_clock::time_point deadline = {});
        ~Held();
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        // False when the lock could not be taken (the reason in why(), and
        // in code() busy, cancelled or store_unavailable).
        bool ok() const { return ok_; }
        const std::string& why() const { return why_; }
        Code code() const { return code_; }

    private:
        int fd_;
        long byte_;
        bool ok_ = false;
        std::string why_;
        Code code_ = Code::none;
    };

private:
    mutable int fd_ = -1;
};

}  // namespace teller
