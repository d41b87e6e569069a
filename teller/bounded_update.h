// ATM_UPDATE in a way that can be given up without doubt about what it did.
//
// ATM_UPDATE waits for the entry's writer lock, and the library's writers
// wait for a holder that lives, however long it is stopped: a front end of
// the user stopped (SIGSTOP, a debugger) in the middle of its own update
// keeps every other writer of that customer waiting until it goes on. A
// call made in the teller's own process could then neither be waited for
// (the teller would freeze) nor be given up (it would still be carried out
// when the holder goes on, after the teller had said it was not).
//
// So the teller's updates are made by a worker, a child process of its own:
//   1. the teller forks the worker at its first update, with a socket pair
//      between them; the worker holds nothing of the teller's table (the
//      library's fork handler: it attaches anew) and dies with the teller
//      (PR_SET_PDEATHSIG), or at the end of the socket;
//   2. for each update the teller sends the record (PIN and new balances),
//      the worker makes the one ATM_UPDATE and sends the returned record;
//      only the teller writes requests, only the worker answers, one at a
//      time;
//   3. the teller waits for the answer, asking keep_waiting about every
//      100 ms, until the deadline. The answer came: the update was made (or
//      matched nobody), as the record says;
//   4. no answer by the deadline, or keep_waiting said no: the teller kills
//      the worker (SIGKILL) and reaps it, and forks a new one at the next
//      update. A dead worker does nothing more: an update it had not begun
//      never happens, and one it was inside is whole or not there at all
//      (the library's entries are), and the next writer takes its lock
//      over. The teller then reads the record: the balances it meant to
//      store mean the update was made; the ones it started from, that it
//      was not; anything else (another front end wrote meanwhile), that it
//      cannot tell.
// A worker that died by itself between updates is found at the next
// request (the send fails: nothing was asked of it, and a new one is
// started) or while the teller waits (the end of the socket: judged as in
// 4). The teller holds the customer's teller lock throughout, so no other
// teller writes the record meanwhile; other front ends do not take it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

#include "TERV.h"
#include "atm_link.h"

namespace teller {

enum class UpdateEnd {
    done,        // made; *record holds the stored record
    no_match,    // no customer has the PIN (or the table cannot be had)
    not_done,    // certainly not made, and never will be
    in_doubt,    // given up, and the record (in *record) shows neither state
    unreadable,  // given up, and the record cannot be read now to tell
    cannot_run,  // no worker could be started; nothing was done
};

class UpdateWorker {
public:
    explicit UpdateWorker(const AtmLink& atm) : atm_(atm) {}
    ~UpdateWorker() { stop(); }
    UpdateWorker(const UpdateWorker&) = delete;
    UpdateWorker& operator=(const UpdateWorker&) = delete;

    // ATM_UPDATE of *record (PIN and new balances). `before` is the record
    // as last read, for telling after a kill whether the update was made.
    // *given_up is set when keep_waiting said no (rather than the deadline
    // passing).
    UpdateEnd update(ATM_CUSTOMER* record, const ATM_CUSTOMER& before,
                     std::chrono::steady_clock::time_point deadline,
                     const std::function<bool()>& keep_waiting, bool* given_up);
    // The worker's process, which holds the table too while it runs; -1.
    pid_t pid() const { return pid_; }

private:
    bool start();
    void stop();  // kills and reaps the worker, if there is one
    bool send(const ATM_CUSTOMER& record);
    UpdateEnd judge_after_stop(ATM_CUSTOMER* record, const ATM_CUSTOMER& meant,
                               const ATM_CUSTOMER& before);

    const AtmLink& atm_;
    pid_t pid_ = -1;
    int fd_ = -1;
};

}  // namespace teller
