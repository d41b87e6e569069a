// Waiting and waking across processes (platform.h). WaitOnAddress and
// WakeByAddressSingle reach only the threads of the calling process (and
// KERNEL32 of Windows 7 has neither), and the words lie in memory that
// other processes map. Each entry of the held table therefore has a named
// auto-reset event, <S>-wake-I (table_object.cpp), made with the user's
// descriptor and label under the table's secret, opened by every holder:
//   wait:  while the word still holds the value, wait on the entry's event
//          for a millisecond at most;
//   wake:  set the entry's event: one sleeper wakes, or, with none asleep,
//          the next wait returns at once.
// A wake between the waiter's look at the word and its wait stays in the
// event, so none is lost; one left over makes a later wait return early,
// which the caller allows. A word outside the entries (the process's own
// attach state), or an entry whose event could not be had, is slept on
// as a bounded sleep (Sleep(1): 1 to about 16 ms), and its waker has
// nothing to do.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "system_calls.h"

#include "../core/atomics.h"
#include "../core/platform.h"
#include "held_table.h"

namespace terv {

namespace {

// The wake event of the entry that holds word, or null.
HANDLE wake_event_of(const uint32_t* word) {
    const SharedTable* t = held.view;
    if (t == nullptr) return nullptr;
    const auto* at = reinterpret_cast<const unsigned char*>(word);
    const auto* first = reinterpret_cast<const unsigned char*>(&t->entries[0]);
    if (at < first || at >= first + sizeof t->entries) return nullptr;
    return held.wake[static_cast<size_t>(at - first) / sizeof(SharedEntry)];
}

}  // namespace

void open_wake_events(HeldObject* h) {
    for (size_t i = 0; i < customer_count; ++i) {
        if (h->wake[i] != nullptr) continue;
        char name[sizeof secret_prefix + 32];
        if (!secret_name("wake-", i, name, sizeof name)) continue;
        sys::SetLastError(ERROR_SUCCESS);
        HANDLE e = sys::CreateEventA(&user.attributes, FALSE, FALSE, name);
        if (e != nullptr && sys::GetLastError() == ERROR_ALREADY_EXISTS && whose(user, e) != Whose::users) {
            sys::CloseHandle(e);  // not the user's: slept on instead
            e = nullptr;
        }
        h->wake[i] = e;
    }
}

void platform_wait(uint32_t* word, uint32_t value) {
    if (load_seq_cst(word) != value) return;
    HANDLE e = wake_event_of(word);
    if (e == nullptr || sys::WaitForSingleObject(e, 1) == WAIT_FAILED) sys::Sleep(1);
}

void platform_wake(uint32_t* word) {
    HANDLE e = wake_event_of(word);
    if (e != nullptr) sys::SetEvent(e);
}

void platform_wake_all(uint32_t*) {}

// Windows sleeps no shorter than a tick of its clock (about 1 to 16 ms),
// far longer than a nap: the rest of the time slice goes to another ready
// thread instead, and with none the call returns at once.
bool platform_nap(uint32_t) { return sys::SwitchToThread() != FALSE; }

}  // namespace terv
