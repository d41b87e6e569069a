// What this process holds of the user's table on Windows, shared by the
// files of src/win that use it (table_object.cpp fills it at each hold,
// under the attach lock; owners.cpp and wait.cpp read it afterwards).
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdint.h>

#include "../core/shared_table.h"
#include "user_objects.h"

namespace terv {

// The section: the core's table, then, at the end of its one page, the
// table's secret: 16 random bytes that its first holder writes and every
// name of its other objects carries (table_object.cpp, "Names").
constexpr DWORD section_size = 4096;
constexpr size_t secret_bytes = 16;
constexpr size_t secret_offset = section_size - secret_bytes;
static_assert(sizeof(SharedTable) <= secret_offset);

// What one load of the DLL holds; a later load of it in the same process
// takes it over (table_object.cpp, "Loads").
struct HeldObject {
    HANDLE mapping;      // the table's section
    SharedTable* view;   // its view
    HANDLE claim;        // this load's owner event, null before
    HANDLE record;       // this process's record (table_object.cpp)
    void* record_view;
    HANDLE wake[customer_count];  // each entry's wake event (wait.cpp), or null
};

// Constant-initialized (constinit where they are defined).
// NOLINTNEXTLINE(bugprone-dynamic-static-initializers)
extern HeldObject held;
// NOLINTNEXTLINE(bugprone-dynamic-static-initializers)
extern UserObjects user;
// Local\TERV-<SID>-<secret in hex>: the prefix of every object but the
// table and the set-up mutex. Empty while nothing is held.
// NOLINTNEXTLINE(bugprone-dynamic-static-initializers)
extern char secret_prefix[sizeof UserObjects::prefix + 2 + 2 * secret_bytes];

// secret_prefix + "-" + what + decimal n. False when it does not fit or
// nothing is held.
bool secret_name(const char* what, uint64_t n, char* out, size_t size);

// n in decimal at out, without an end; its length (at most 20).
size_t decimal(uint64_t n, char* out);

// Opens or creates the entries' wake events in *h, those it has not
// (wait.cpp); one that cannot be had stays null.
void open_wake_events(HeldObject* h);

// This load's owner event is now claim: the one before it is closed, and
// the process's record names the new one.
void note_claim(HANDLE claim);

}  // namespace terv
