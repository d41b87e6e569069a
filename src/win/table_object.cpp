// The user's table object on Windows: a named file mapping backed by the
// paging file, "Local\TERV-<SID>" (user_objects.cpp for the name, the
// descriptor, the label and the owner check). The kernel destroys it when
// the last handle to it closes, so the table is fresh again once every
// process of the user that held it has ended or let go. This file holds the
// object and maps it (the primitives of platform.h); owners.cpp keeps each
// owner's liveness; when to attach, and what is filled or joined, is the
// core's (src/core/attach.cpp).
//
// Objects, all created with the user's descriptor (user_objects.cpp):
//   Local\TERV-<SID>           the table: a mapping of one page, the core's
//                              table and, at the page's end, the secret.
//   Local\TERV-<SID>-attach    a mutex, the set-up lock: held by whoever
//                              creates or opens the table, until it has
//                              filled or judged it.
//   <S>-owner-N                an event per owner id (owners.cpp).
//   <S>-wake-I                 an event per entry I, that a writer sets
//                              when it lets go of a lock another waits
//                              for (wait.cpp).
//   <S>-process-P              this process's record (P its process id;
//                              "Loads" below).
// where <S> is Local\TERV-<SID>-<secret>, the secret in hex.
//
// Names: the first two names can be known to anyone, and a squat of them
// (an object of another kind, owner or lower label) is refused: the user
// then has no table until the squatter lets go, as on Linux. The others
// carry the table's secret, 16 bytes from RtlGenRandom that the table's
// first holder writes before anyone can join (under the set-up mutex) and
// that only a process that may read the table can learn: no other
// identity can take an owner id's name before the user does, so no squat
// makes an id look alive or runs the ids out (each is checked all the same,
// owners.cpp). A table whose secret is all zeroes was made by an earlier
// build of the DLL and is refused: its owners' names would not be these.
//
// Holding (step 1 of attach.cpp):
//   1. create or open the set-up mutex; refuse it when its owner is not the
//      user; wait for it as long as the core says (platform.h).
//      WAIT_ABANDONED means its last holder died while setting up: the
//      kernel closed that holder's handles, so a table it was filling alone
//      is gone with it, and we go on as the new holder;
//   2. create the mapping. The kernel says whether it existed
//      (ERROR_ALREADY_EXISTS). It did not: we are its only holder (every
//      holder opens it under the mutex), we write the secret and the core
//      fills it while we hold the mutex, so nobody can join a half-filled
//      table. It did: refuse it when it is not the user's, map the whole
//      section, read the secret, take an earlier load's hold over ("Loads")
//      and let the core judge it (its size as the view shows it, in pages);
//   3. release the mutex. The handle of the mapping and the view stay open.
// A crash at any step: the kernel closes every handle of the process, the
// mutex is abandoned (step 1 of the next process), and a table nobody else
// holds is destroyed.
//
// Ending: there is no entry point, so no DLL_PROCESS_DETACH, no exit hook
// and no fork: the handles and the view are the process's until it ends,
// FreeLibrary included (the code goes, the hold stays). platform_let_go
// closes them after a refusal.
//
// Loads: the hold of an unloaded image stays, so a process that loads,
// calls and frees the DLL again and again would gather a section handle, a
// view and an owner event per load. Each load therefore writes what it
// holds into this process's record, a one-page mapping under <S>-process-P
// that the process keeps open (the record's own handle and view are in it
// too). A later load that opens the table finds the record and takes the
// earlier hold over: it closes its own new handle and view of the table
// and the record's earlier handle and view, and uses the earlier ones
// (the wake events too); its owner claim replaces the earlier load's
// (owners.cpp). It does so only
// when the earlier load is gone: the record names the module the earlier
// load ran in, and a module still loaded at that address that is not this
// one may be a live copy of the DLL under another path, whose hold is its
// own (that load then goes without a record). A crash at any step leaves
// handles of this process alone, which its end closes.

#include "held_table.h"
#include "system_calls.h"

#include <ntsecapi.h>
#include <string.h>

#include "../core/platform.h"

namespace terv {

constinit HeldObject held = {};
// Filled at each hold, under the attach lock; read by probes afterwards.
constinit UserObjects user = {};
constinit char secret_prefix[sizeof UserObjects::prefix + 2 + 2 * secret_bytes] = {};

namespace {

constinit char table_name[sizeof user.prefix] = {};
// The table's name and session, as refusals name it.
constinit char table_text[sizeof user.prefix + 24] = {};

// This process's record (Loads): the hold of the load that wrote it.
struct ProcessRecord {
    DWORD process;
    const void* module_at;  // an address inside the module that wrote it
    HeldObject held;
};

void refuse_with_error(Refusal* why, const char* name, const char* what) {
    refuse(why, "%s: %s (error %lu); not used", name, what,
           static_cast<unsigned long>(sys::GetLastError()));
}

bool refuse_unless_users(HANDLE h, const char* name, Refusal* why) {
    switch (whose(user, h)) {
        case Whose::users:
            return true;
        case Whose::others:
            refuse(why, "%s belongs to another user or a lower integrity level; not used", name);
            return false;
        case Whose::unknown:
            break;
    }
    refuse_with_error(why, name, "whose it is cannot be read");
    return false;
}

// Step 1: the set-up mutex, held on success.
HANDLE take_set_up_lock(DWORD wait_ms, Refusal* why) {
    char name[sizeof user.prefix + 16];
    if (!object_name(user, "attach", name, sizeof name)) {
        refuse(why, "the set-up lock's name is too long; not used");
        return nullptr;
    }
    HANDLE lock = sys::CreateMutexA(&user.attributes, FALSE, name);
    if (lock == nullptr) {
        refuse_with_error(why, name, "cannot be opened");
        return nullptr;
    }
    if (!refuse_unless_users(lock, name, why)) {
        sys::CloseHandle(lock);
        return nullptr;
    }
    DWORD got = sys::WaitForSingleObject(lock, wait_ms);
    if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED) return lock;
    if (got == WAIT_TIMEOUT)
        refuse(why, "%s %s", table_text, being_set_up_text);
    else
        refuse_with_error(why, name, "cannot be waited for");
    sys::CloseHandle(lock);
    return nullptr;
}

void drop(HANDLE mapping, void* view) {
    if (view != nullptr) sys::UnmapViewOfFile(view);
    if (mapping != nullptr) sys::CloseHandle(mapping);
}

const unsigned char* secret_of(const SharedTable* t) {
    return reinterpret_cast<const unsigned char*>(t) + secret_offset;
}

// The secret of a fresh table, or the check of a joined one's; then the
// names that carry it.
bool take_secret(SharedTable* t, bool fresh, Refusal* why) {
    auto* secret = reinterpret_cast<unsigned char*>(t) + secret_offset;
    if (fresh && !sys::SystemFunction036(secret, secret_bytes)) {
        refuse_with_error(why, table_text, "no secret can be drawn for it");
        return false;
    }
    unsigned char any = 0;
    for (size_t i = 0; i < secret_bytes; ++i) any |= secret[i];
    if (any == 0) {
        refuse(why, "%s holds no secret (an earlier build's table); not used", table_text);
        return false;
    }
    size_t n = strlen(user.prefix);
    memcpy(secret_prefix, user.prefix, n);
    secret_prefix[n++] = '-';
    for (size_t i = 0; i < secret_bytes; ++i) {
        secret_prefix[n++] = "0123456789abcdef"[secret[i] >> 4];
        secret_prefix[n++] = "0123456789abcdef"[secret[i] & 15];
    }
    secret_prefix[n] = '\0';
    return true;
}

HMODULE module_at(const void* address) {
    HMODULE m = nullptr;
    if (!sys::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<const char*>(address), &m))
        return nullptr;
    return m;
}

// Whether h is the view of a table with this table's secret, at its start.
bool is_view_of_this_table(const SharedTable* t) {
    MEMORY_BASIC_INFORMATION r;
    if (t == nullptr || sys::VirtualQuery(t, &r, sizeof r) != sizeof r) return false;
    if (r.BaseAddress != t || r.State != MEM_COMMIT || r.Type != MEM_MAPPED ||
        r.RegionSize < section_size)
        return false;
    return memcmp(secret_of(t), secret_of(held.view), secret_bytes) == 0;
}

void close_held(const HeldObject& h) {
    drop(h.mapping, h.view);
    if (h.claim != nullptr) sys::CloseHandle(h.claim);
    for (HANDLE w : h.wake)
        if (w != nullptr) sys::CloseHandle(w);
}

// Loads: this process's record, opened or created, in *mine; the hold of
// an earlier load that is gone taken over.
void take_record(HeldObject* mine) {
    char name[sizeof secret_prefix + 32];
    if (!secret_name("process-", sys::GetCurrentProcessId(), name, sizeof name)) return;
    sys::SetLastError(ERROR_SUCCESS);
    HANDLE r = sys::CreateFileMappingA(INVALID_HANDLE_VALUE, &user.attributes, PAGE_READWRITE, 0,
                                  section_size, name);
    if (r == nullptr) return;
    const bool existed = sys::GetLastError() == ERROR_ALREADY_EXISTS;
    void* v = existed && whose(user, r) != Whose::users
                  ? nullptr
                  : sys::MapViewOfFile(r, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    if (v == nullptr) {
        sys::CloseHandle(r);
        return;
    }
    auto* record = static_cast<ProcessRecord*>(v);
    const HMODULE self = module_at(&held);
    if (existed && record->process == sys::GetCurrentProcessId() && record->held.record != nullptr) {
        HMODULE earlier = module_at(record->module_at);
        if (earlier != nullptr && earlier != self) {
            drop(r, v);  // a live copy of the DLL holds it
            return;
        }
        if (is_view_of_this_table(record->held.view)) {
            drop(mine->mapping, mine->view);
            mine->mapping = record->held.mapping;
            mine->view = record->held.view;
            mine->claim = record->held.claim;
            memcpy(mine->wake, record->held.wake, sizeof mine->wake);
        }  // else its handles are not known to be its own any more: left alone
        drop(record->held.record, record->held.record_view);
    }
    mine->record = r;
    mine->record_view = v;
    *record = ProcessRecord{sys::GetCurrentProcessId(), &held, *mine};
}

// Step 2, under the set-up lock: the mapping, filled or judged by use.
SharedTable* hold_mapping(TableUse use, Refusal* why) {
    sys::SetLastError(ERROR_SUCCESS);
    HANDLE mapping = sys::CreateFileMappingA(INVALID_HANDLE_VALUE, &user.attributes, PAGE_READWRITE, 0,
                                        section_size, table_name);
    const bool fresh = sys::GetLastError() != ERROR_ALREADY_EXISTS;
    if (mapping == nullptr) {
        // ERROR_INVALID_HANDLE: another kind of object has the name.
        refuse_with_error(why, table_text, "cannot be created or opened");
        return nullptr;
    }
    if (!fresh && !refuse_unless_users(mapping, table_text, why)) {
        drop(mapping, nullptr);
        return nullptr;
    }
    auto* t = static_cast<SharedTable*>(sys::MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    if (t == nullptr) {
        refuse_with_error(why, table_text, "cannot be mapped");
        drop(mapping, nullptr);
        return nullptr;
    }
    // The view covers whole pages: the core judges what it sees of them,
    // up to the table's size.
    MEMORY_BASIC_INFORMATION region;
    uint64_t size = 0;
    if (sys::VirtualQuery(t, &region, sizeof region) == sizeof region) size = region.RegionSize;
    if (size < section_size || !take_secret(t, fresh, why)) {
        if (size < section_size) refuse(why, "%s is smaller than a table; not used", table_text);
        drop(mapping, t);
        return nullptr;
    }
    if (size > sizeof(SharedTable)) size = sizeof(SharedTable);
    HeldObject mine = {mapping, t, nullptr, nullptr, nullptr, {}};
    held = mine;  // what is_view_of_this_table compares with
    if (!fresh) take_record(&mine);
    if (!use(mine.view, fresh, size, table_text, why)) {
        held = mine;
        platform_let_go(mine.view);
        return nullptr;
    }
    if (fresh) take_record(&mine);
    open_wake_events(&mine);
    if (mine.record_view != nullptr)
        memcpy(static_cast<ProcessRecord*>(mine.record_view)->held.wake, mine.wake, sizeof mine.wake);
    held = mine;
    return mine.view;
}

}  // namespace

size_t decimal(uint64_t n, char* out) {
    char digits[24];
    size_t k = 0;
    do {
        digits[k++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    for (size_t i = 0; i < k; ++i) out[i] = digits[k - 1 - i];
    return k;
}

bool secret_name(const char* what, uint64_t n, char* out, size_t size) {
    size_t at = strlen(secret_prefix), m = strlen(what);
    if (secret_prefix[0] == '\0' || at + 1 + m + 20 + 1 > size) return false;
    memcpy(out, secret_prefix, at);
    out[at++] = '-';
    memcpy(out + at, what, m);
    at += m;
    at += decimal(n, out + at);
    out[at] = '\0';
    return true;
}

SharedTable* platform_hold_table(TableUse use, uint64_t wait_ns, Refusal* why) {
    if (!user_objects_init(&user, why)) return nullptr;
    if (!object_name(user, nullptr, table_name, sizeof table_name)) {
        refuse(why, "the table's name is too long; not used");
        return nullptr;
    }
    // Local\ is the session's: the text says which session's table it is.
    static const char session[] = " (session ";
    size_t n = strlen(table_name);
    memcpy(table_text, table_name, n);
    memcpy(table_text + n, session, sizeof session - 1);
    n += sizeof session - 1;
    n += decimal(user.session, table_text + n);
    table_text[n++] = ')';
    table_text[n] = '\0';
    // Whole milliseconds, rounded up; never INFINITE.
    const uint64_t wait_ms = (wait_ns + 999999u) / 1000000u;
    HANDLE lock = take_set_up_lock(wait_ms < INFINITE ? static_cast<DWORD>(wait_ms) : INFINITE - 1, why);
    if (lock == nullptr) return nullptr;
    SharedTable* t = hold_mapping(use, why);
    sys::ReleaseMutex(lock);
    sys::CloseHandle(lock);
    return t;
}

void platform_let_go(SharedTable* t) {
    if (held.record_view != nullptr)
        *static_cast<ProcessRecord*>(held.record_view) = ProcessRecord{};
    held.view = t;
    close_held(held);
    drop(held.record, held.record_view);
    held = HeldObject{};
    secret_prefix[0] = '\0';
}

// The record's claim, after owners.cpp replaced it.
void note_claim(HANDLE claim) {
    if (held.claim != nullptr) sys::CloseHandle(held.claim);
    held.claim = claim;
    if (held.record_view != nullptr) static_cast<ProcessRecord*>(held.record_view)->held.claim = claim;
}

}  // namespace terv
