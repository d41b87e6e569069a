// Owners' liveness on Windows (platform.h): claims and probes of owner ids,
// on events named after the held table's secret (held_table.h).
//
// Owner liveness (step 2 of attach.cpp) is the existence of the owner's
// named event <S>-owner-N. Not a mutex per owner, abandoned when its owner
// dies: a mutex belongs to the thread that took it, and the thread that
// attached may end long before its process does (a thread pool); the
// mutex would then say "dead" of a live writer, whose entry lock would be
// taken over. Not a process handle: that needs the owner's process id in
// the table, which the core's layout does not hold. A handle, in contrast,
// is the process's: it closes only at CloseHandle (platform_let_go, or a
// later load's claim: table_object.cpp, "Loads") or when the process ends
// in any way (TerminateProcess included), and the name goes with the last
// handle. A prober opens the name and closes it at once: while it has it
// open the owner looks alive (a wait longer), never dead.
//
// The owner's event is created with the user's descriptor, so whoever
// finds under its name an object that is not the user's (another owner, a
// lower label, another kind of object, one the user may not open) knows
// that the owner's own event is not there, as a name holds one object at a
// time: the owner has ended (but see access denied below). Nobody but a process that can read the table
// learns the names (the secret), so this is a second line only.
//   claim:  CreateEvent; ERROR_ALREADY_EXISTS (someone holds that id, or
//           probes it just now) is a refusal of that id, and the core takes
//           the next one. A failure to create is one as well.
//   probe:  OpenEvent for waiting and reading its owner and label. Opened
//           and the user's: alive. Opened and not the user's, not found, or
//           another kind of object: dead. Any other error, or an owner that
//           cannot be read: unknown, never dead. Access denied is one of
//           those: an object the user may not open is not the user's, but
//           a thread that impersonates another user (a service serving a
//           client) is denied the user's own events too, and must not take
//           a live writer's lock for that. (An unknown holder is waited for
//           a bounded time, and the update then stores nothing.)
#include "../core/platform.h"
#include "held_table.h"
#include "system_calls.h"

namespace terv {

namespace {

bool owner_event_name(uint64_t id, char* out, size_t size) {
    return secret_name("owner-", id, out, size);
}

}  // namespace

bool platform_claim_owner(uint64_t id) {
    char name[sizeof secret_prefix + 32];
    if (!owner_event_name(id, name, sizeof name)) return false;
    sys::SetLastError(ERROR_SUCCESS);
    HANDLE claim = sys::CreateEventA(&user.attributes, TRUE, FALSE, name);
    if (claim == nullptr) return false;
    if (sys::GetLastError() == ERROR_ALREADY_EXISTS) {
        sys::CloseHandle(claim);
        return false;
    }
    note_claim(claim);
    return true;
}

OwnerState platform_owner_state(uint64_t owner) {
    char name[sizeof secret_prefix + 32];
    if (!owner_event_name(owner, name, sizeof name)) return OwnerState::unknown;
    HANDLE probe = sys::OpenEventA(SYNCHRONIZE | READ_CONTROL, FALSE, name);
    if (probe == nullptr) {
        DWORD error = sys::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_INVALID_HANDLE
                   ? OwnerState::dead
                   : OwnerState::unknown;
    }
    Whose w = whose(user, probe);
    sys::CloseHandle(probe);
    return w == Whose::users ? OwnerState::alive
           : w == Whose::others ? OwnerState::dead : OwnerState::unknown;
}

}  // namespace terv
