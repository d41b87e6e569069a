// The attach lock and the process's hooks at fork, exit and unload, on
// Linux (platform.h); what they do to the attachment is the core's
// (src/core/attach.cpp: "fork" and "Ending" there).
//
// The attach lock is attach_mutex, taken with cancellation disabled (waiting
// for a lock is a cancellation point; a thread cancelled there would leave
// the attach half done). The fork handler takes it before the fork, so that
// a fork never lands between a hold and its publication, and the child
// handler lets it go and hands over to the core. A fork from the attaching
// thread itself (a signal handler) cannot wait for it; its child may then
// keep what that attach had opened. The handlers (pthread_atfork, and
// __cxa_atexit against this module's handle) are registered before the
// first attach starts, under pthread_once; one that could not be registered
// (no memory) is tried again at each hold, and the hold is a refusal until
// both are in place (hooks.h). The destructor runs at exit and
// at dlclose, takes no lock and waits for nothing, and unregisters the
// handlers before this code goes away.

#include <pthread.h>
#include <unistd.h>

#include "../core/atomics.h"
#include "../core/attach.h"
#include "../core/platform.h"
#include "hooks.h"
#include "system_calls.h"

extern "C" {
// Fork and exit handlers are registered against this module's handle
// (module_handle.cpp in the module; the start files in a program).
extern __attribute__((visibility("hidden"))) void* __dso_handle;
void __cxa_finalize(void* dso);
}

namespace terv {

namespace {

constinit pthread_once_t hooks_once = PTHREAD_ONCE_INIT;
// Read by the unload code, which exit() may run in one thread while another
// is attaching.
constinit uint32_t hooks_registered = 0;
// Held by the attaching thread from before it holds anything until it has
// published what it holds; the fork handler takes it too.
constinit pthread_mutex_t attach_mutex = PTHREAD_MUTEX_INITIALIZER;
constinit pid_t attach_tid = 0;  // the thread holding attach_mutex, or 0
constinit int attach_cancel_state = 0;  // of the thread holding attach_mutex
constinit bool fork_took_mutex = false;

// No fork while another thread is between holding the object and publishing
// it. A fork from the attaching thread itself (a signal handler) cannot wait
// for it; its child may then keep what that attach had opened.
void hold_off_attach() {
    if (load_relaxed(&attach_tid) != sys_gettid()) {
        pthread_mutex_lock(&attach_mutex);
        fork_took_mutex = true;
    }
}

void release_attach_in_parent() {
    if (fork_took_mutex) {
        fork_took_mutex = false;
        pthread_mutex_unlock(&attach_mutex);
    }
}

void forget_in_child() {
    release_attach_in_parent();
    attach_fork_child_hook();
}

void mark_exiting(void*) { attach_exit_hook(); }

// Which handlers are registered; written under the once-flag or under the
// attach lock (hooks_in_place), read there.
constinit bool fork_hook_in_place = false, exit_hook_in_place = false;

void register_missing_hooks() {
    if (!fork_hook_in_place)
        fork_hook_in_place =
            sys_pthread_atfork(hold_off_attach, release_attach_in_parent, forget_in_child) == 0;
    if (!exit_hook_in_place)
        exit_hook_in_place = sys_cxa_atexit(mark_exiting, nullptr, &__dso_handle) == 0;
}

// Run once before any thread starts an attach, so that no fork can come
// between an attach starting and the fork handler existing.
void register_hooks() {
    store_release(&hooks_registered, 1u);
    register_missing_hooks();
}

// Runs at exit and at dlclose; takes no lock and waits for nothing.
__attribute__((destructor)) void detach_at_unload() {
    attach_unload_hook();
    // Unregister our fork and exit handlers before this code goes away.
    if (load_acquire(&hooks_registered) != 0) __cxa_finalize(&__dso_handle);
}

}  // namespace

void platform_prepare_hooks() { pthread_once(&hooks_once, register_hooks); }

bool hooks_in_place() {
    // Under the attach lock: no fork lands between this and the hold, and
    // a handler registered now is in place before anything is held.
    register_missing_hooks();
    return fork_hook_in_place && exit_hook_in_place;
}

void platform_attach_lock() {
    int cancel_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    pthread_mutex_lock(&attach_mutex);
    attach_cancel_state = cancel_state;
    store_relaxed(&attach_tid, sys_gettid());
}

void platform_attach_unlock() {
    int cancel_state = attach_cancel_state;
    store_relaxed(&attach_tid, 0);
    pthread_mutex_unlock(&attach_mutex);
    pthread_setcancelstate(cancel_state, nullptr);
}

}  // namespace terv
