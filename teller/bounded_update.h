// An ATM_UPDATE that can be given up without doubt about what it did.
//
// ATM_UPDATE waits for the entry's writer lock, and the library's writers
// wait for a holder that lives, however long it is stopped: a front end of
// the user stopped (SIGSTOP, a debugger) in the middle of its own update
// keeps every other writer of that customer waiting until it goes on. A
// call made in the teller's own process could then neither be waited for
// (the teller would freeze) nor be given up (it would still be carried out
// when the holder goes on, after the teller had said it was not).
//
// So the teller makes the call in a child process of its own:
//   1. the teller forks a child, which holds nothing of the teller's table
//      (the library's fork handler) and dies with the teller
//      (PR_SET_PDEATHSIG); it makes the one ATM_UPDATE (attaching to the
//      table on the way), writes the returned record to a pipe, and exits;
//   2. the teller waits for the record, asking keep_waiting about every
//      100 ms, until the deadline;
//   3. the record came: the update was made (or matched nobody), as the
//      record says;
//   4. no record by the deadline, or keep_waiting said no: the teller kills
//      the child (SIGKILL) and reaps it. A dead child does nothing more: an
//      update it had not begun never happens, and one it was inside is
//      whole or not there at all (the library's entries are), and the next
//      writer takes its lock over. The teller then reads the record: the
//      balances it meant to store mean the update was made; the ones it
//      started from, that it was not; anything else (another front end
//      wrote meanwhile) that it cannot tell.
// The teller holds the customer's teller lock throughout, so no other
// teller writes the record meanwhile; other front ends do not take it.
// A child that the teller outlives by a crash of its own is killed by the
// kernel at once (the death signal), so no update is left to happen later.
#pragma once

#include <chrono>
#include <functional>

#include "TERV.h"
#include "atm_link.h"

namespace teller {

enum class UpdateEnd {
    done,        // made; *record holds the stored record
    no_match,    // no customer has the PIN (or the table cannot be had)
    not_done,    // certainly not made, and never will be
    in_doubt,    // given up, and the record shows neither state
    cannot_run,  // no child could be started; nothing was done
};

// ATM_UPDATE of *record (PIN and new balances). `before` is the record as
// last read, for telling after a kill whether the update was made.
// *given_up is set when keep_waiting said no (rather than the deadline
// passing).
UpdateEnd bounded_update(const AtmLink& atm, ATM_CUSTOMER* record, const ATM_CUSTOMER& before,
                         std::chrono::steady_clock::time_point deadline,
                         const std::function<bool()>& keep_waiting, bool* given_up);

}  // namespace teller
