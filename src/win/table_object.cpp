// The user's table object on Windows: a named file mapping backed by the
// paging file, "Local\TERV-<SID>" (user_objects.cpp for the name, the
// descriptor and the owner check). The kernel destroys it when the last
// handle to it closes, so the table is fresh again once every process of
// the user that held it has ended or let go. This file holds the object,
// maps it and keeps each owner's liveness (the primitives of platform.h);
// when to attach, and what is filled or joined, is the core's
// (src/core/attach.cpp).
//
// Objects, all created with the user-only descriptor:
//   Local\TERV-<SID>           the table: a mapping of sizeof(SharedTable).
//   Local\TERV-<SID>-attach    a mutex, the set-up lock: held by whoever
//                              creates or opens the table, until it has
//                              filled or judged it.
//   Local\TERV-<SID>-owner-N   an event, never signalled, that the process
//                              with owner id N keeps open for as long as it
//                              holds the table: the name exists exactly as
//                              long as some process has a handle to it.
//
// Holding (step 1 of attach.cpp):
//   1. create or open the set-up mutex; refuse it when its owner is not the
//      user; wait for it as long as the core says (platform.h).
//      WAIT_ABANDONED means its last holder died while setting up: the
//      kernel closed that holder's handles, so a table it was filling alone
//      is gone with it, and we go on as the new holder;
//   2. create the mapping. The kernel says whether it existed
//      (ERROR_ALREADY_EXISTS). It did not: we are its only holder (every
//      holder opens it under the mutex), and the core fills it while we
//      hold the mutex, so nobody can join a half-filled table. It did:
//      refuse it when its owner is not the user, map the whole section and
//      let the core judge it (its size as the view shows it, in pages);
//   3. release the mutex. The handle of the mapping and the view stay open.
// A crash at any step: the kernel closes every handle of the process, the
// mutex is abandoned (step 1 of the next process), and a table nobody else
// holds is destroyed.
//
// Owner liveness (step 2 of attach.cpp) is the existence of the owner's
// named event. Not a mutex per owner, abandoned when its owner dies: a
// mutex belongs to the thread that took it, and the thread that attached
// may end long before its process does (a thread pool); the mutex would
// then say "dead" of a live writer, whose entry lock would be taken over.
// Not a process handle: that needs the owner's process id in the table,
// which the core's layout does not hold. A handle, in contrast, is the
// process's: it closes only at CloseHandle (platform_let_go) or when the
// process ends in any way (TerminateProcess included), and the name goes
// with the last handle. A prober opens the name and closes it at once: while
// it has it open the owner looks alive (a wait longer), never dead.
//   claim:  CreateEvent; ERROR_ALREADY_EXISTS (someone holds that id, or
//           probes it just now) is a refusal of that id, and the core takes
//           the next one.
//   probe:  OpenEvent; opened: alive. ERROR_FILE_NOT_FOUND: dead. Any other
//           error (access denied: an object of another user, or another
//           kind of object, under that name): unknown, never dead.
//
// Ending: there is no entry point, so no DLL_PROCESS_DETACH, no exit hook
// and no fork: the handles and the view are the process's until it ends,
// FreeLibrary included (the code goes, the hold stays). platform_let_go
// closes them after a refusal.

#include "../core/platform.h"
#include "../core/shared_table.h"
#include "user_objects.h"

namespace terv {

namespace {

struct HeldObject {
    HANDLE mapping;
    HANDLE claim;  // this process's owner event, null before
};

constinit HeldObject held = {nullptr, nullptr};
// Filled at each hold, under the attach lock; read by probes afterwards.
constinit UserObjects user = {};
constinit char table_name[sizeof user.prefix] = {};

void refuse_with_error(Refusal* why, const char* name, const char* what) {
    refuse(why, "%s: %s (error %lu); not used", name, what,
           static_cast<unsigned long>(GetLastError()));
}

// Step 1: the set-up mutex, held on success.
HANDLE take_set_up_lock(DWORD wait_ms, Refusal* why) {
    char name[sizeof user.prefix + 16];
    if (!object_name(user, "attach", name, sizeof name)) {
        refuse(why, "the set-up lock's name is too long; not used");
        return nullptr;
    }
    HANDLE lock = CreateMutexA(&user.attributes, FALSE, name);
    if (lock == nullptr) {
        refuse_with_error(why, name, "cannot be opened");
        return nullptr;
    }
    if (!owned_by_user(user, lock)) {
        refuse(why, "%s belongs to another user; not used", name);
        CloseHandle(lock);
        return nullptr;
    }
    DWORD got = WaitForSingleObject(lock, wait_ms);
    if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED) return lock;
    if (got == WAIT_TIMEOUT)
        refuse(why, "%s %s", table_name, being_set_up_text);
    else
        refuse_with_error(why, name, "cannot be waited for");
    CloseHandle(lock);
    return nullptr;
}

void drop(HANDLE mapping, SharedTable* view) {
    if (view != nullptr) UnmapViewOfFile(view);
    if (mapping != nullptr) CloseHandle(mapping);
}

// Step 2, under the set-up lock: the mapping, filled or judged by use.
SharedTable* hold_mapping(TableUse use, Refusal* why) {
    SetLastError(ERROR_SUCCESS);
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &user.attributes, PAGE_READWRITE, 0,
                                        sizeof(SharedTable), table_name);
    const bool fresh = GetLastError() != ERROR_ALREADY_EXISTS;
    if (mapping == nullptr) {
        // ERROR_INVALID_HANDLE: another kind of object has the name.
        refuse_with_error(why, table_name, "cannot be created or opened");
        return nullptr;
    }
    if (!fresh && !owned_by_user(user, mapping)) {
        refuse(why, "%s belongs to another user; not used", table_name);
        drop(mapping, nullptr);
        return nullptr;
    }
    auto* t = static_cast<SharedTable*>(MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    if (t == nullptr) {
        refuse_with_error(why, table_name, "cannot be mapped");
        drop(mapping, nullptr);
        return nullptr;
    }
    // A section is mapped in whole pages; the table's header says its size.
    MEMORY_BASIC_INFORMATION region;
    uint64_t size = 0;
    if (VirtualQuery(t, &region, sizeof region) == sizeof region) size = region.RegionSize;
    if (size > sizeof(SharedTable)) size = sizeof(SharedTable);
    if (!use(t, fresh, size, table_name, why)) {
        drop(mapping, t);
        return nullptr;
    }
    held.mapping = mapping;
    return t;
}

bool owner_event_name(uint64_t id, char* out, size_t size) {
    char what[32] = "owner-";
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + id % 10);
        id /= 10;
    } while (id != 0);
    int at = 6;
    while (n > 0) what[at++] = digits[--n];
    what[at] = '\0';
    return object_name(user, what, out, size);
}

}  // namespace

SharedTable* platform_hold_table(TableUse use, uint64_t wait_ns, Refusal* why) {
    if (!user_objects_init(&user, why)) return nullptr;
    if (!object_name(user, nullptr, table_name, sizeof table_name)) {
        refuse(why, "the table's name is too long; not used");
        return nullptr;
    }
    // Whole milliseconds, rounded up; never INFINITE.
    const uint64_t wait_ms = (wait_ns + 999999u) / 1000000u;
    HANDLE lock = take_set_up_lock(wait_ms < INFINITE ? static_cast<DWORD>(wait_ms) : INFINITE - 1, why);
    if (lock == nullptr) return nullptr;
    SharedTable* t = hold_mapping(use, why);
    ReleaseMutex(lock);
    CloseHandle(lock);
    return t;
}

void platform_let_go(SharedTable* t) {
    drop(held.mapping, t);
    if (held.claim != nullptr) CloseHandle(held.claim);
    held = HeldObject{nullptr, nullptr};
}

bool platform_claim_owner(uint64_t id) {
    char name[sizeof user.prefix + 32];
    if (!owner_event_name(id, name, sizeof name)) return false;
    SetLastError(ERROR_SUCCESS);
    HANDLE claim = CreateEventA(&user.attributes, TRUE, FALSE, name);
    if (claim == nullptr) return false;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(claim);
        return false;
    }
    if (held.claim != nullptr) CloseHandle(held.claim);
    held.claim = claim;
    return true;
}

OwnerState platform_owner_state(uint64_t owner) {
    char name[sizeof user.prefix + 32];
    if (!owner_event_name(owner, name, sizeof name)) return OwnerState::unknown;
    HANDLE probe = OpenEventA(SYNCHRONIZE, FALSE, name);
    if (probe != nullptr) {
        CloseHandle(probe);
        return OwnerState::alive;
    }
    return GetLastError() == ERROR_FILE_NOT_FOUND ? OwnerState::dead : OwnerState::unknown;
}

}  // namespace terv
