// One customer table for all processes of a user: a small object in /dev/shm
// that every process maps, with its lifecycle kept by file locks that the
// kernel drops when their holder dies.
//
// The object, <dir>/<MODULE>-<euid>, is created 0600, opened without
// following a symbolic link, and used only while it belongs to the calling
// user and nobody else may read or write it. All locks below are
// open-file-description locks: they belong to this process's own open of the
// object, are dropped by the kernel when it closes (exit, SIGKILL, exec
// through O_CLOEXEC, or our own close at unload), and, unlike classic record
// locks, are not lost when some other descriptor of the file is closed.
//
//   byte 0                 holders: every attached process holds it shared.
//                          Whoever gets it exclusively knows nobody holds the
//                          table, and writes it afresh from the initial
//                          contents, then keeps it shared.
//   byte alive_base + id   held exclusively by the process with owner id
//                          `id` for as long as it is attached. A lock waiter
//                          that finds this byte free knows the owner is dead
//                          and may take its entry locks over (see
//                          entry_protocol.cpp for how the entry is repaired).
//
// Attaching, once per process, on the first call (nothing runs at load):
//   1. open or create the object; check type, owner and mode;
//   2. try holders exclusively: on success, truncate to size, fill, then turn
//      the lock into a shared one (an atomic conversion). Otherwise wait for
//      holders shared, which waits out a process that is filling it, and
//      refuse an object whose size or header is wrong;
//   3. take an owner id from the header's counter and lock its alive byte;
//   4. publish table and id to the process's threads (release store of phase).
// A crash at any step leaves nothing behind: an unfinished fill is redone by
// the next process to find nobody holding, and locks die with their holder.
//
// fork: the child inherits the parent's descriptor, which shares the parent's
// open file description and so its locks. A fork handler closes it in the
// child as soon as the child runs, so the child holds nothing of the
// parent's, and resets the phase so that the child's first call attaches
// anew with its own id. (Until the new child is first scheduled it still
// shares the parent's hold; Linux has no way to keep a descriptor out of a
// fork child.) exec closes the descriptor through O_CLOEXEC.
//
// Unload (dlclose, or exit): the process marks itself detached so that its
// threads do nothing more, takes every entry lock so that no writer of its
// own is still storing, and only then closes its descriptor; other
// processes take those locks over like those of a dead owner. The mapping
// stays at exit, where other threads may still be reading it.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../core/atomics.h"
#include "../core/platform.h"
#include "../core/shared_table.h"
#include "futex.h"

#ifndef TERV_TABLE_DIR
#define TERV_TABLE_DIR "/dev/shm"
#endif
#ifndef TERV_TABLE_PREFIX
#define TERV_TABLE_PREFIX "TERV"
#endif

extern "C" {
// The start files that normally define these are not linked (they would run
// code at load); fork and exit handlers are registered against this handle.
__attribute__((visibility("hidden"))) void* __dso_handle = &__dso_handle;
int __cxa_atexit(void (*fn)(void*), void* arg, void* dso);
void __cxa_finalize(void* dso);
}

namespace terv {

namespace {

constexpr uint32_t phase_detached = 0, phase_attaching = 1, phase_attached = 2,
                   phase_closed = 3;
constexpr off_t holders_byte = 0;
constexpr off_t alive_base = 4096;
constexpr int id_tries = 64;
static_assert(sizeof(off_t) == 8, "alive bytes lie at 64-bit offsets");

off_t alive_offset(uint64_t id) { return alive_base + static_cast<off_t>(id); }

struct ProcessState {
    uint32_t phase;
    uint64_t self;
    SharedTable* table;
    int fd;
};

constinit ProcessState state = {phase_detached, 0, nullptr, -1};
constinit bool hooks_registered = false;
constinit bool exiting = false;

bool lock_byte(int fd, int cmd, short type, off_t at) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    while (fcntl(fd, cmd, &fl) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

int open_object() {
    char path[128];
    snprintf(path, sizeof path, "%s/%s-%u", TERV_TABLE_DIR, TERV_TABLE_PREFIX,
             static_cast<unsigned>(geteuid()));
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

SharedTable* map_object(int fd) {
    void* p = mmap(nullptr, sizeof(SharedTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<SharedTable*>(p);
}

// Step 2 of attaching: the mapped table, fresh or as the other holders left it.
SharedTable* join_holders(int fd) {
    if (lock_byte(fd, F_OFD_SETLK, F_WRLCK, holders_byte)) {
        if (ftruncate(fd, 0) != 0 || ftruncate(fd, sizeof(SharedTable)) != 0) return nullptr;
        SharedTable* t = map_object(fd);
        if (t == nullptr) return nullptr;
        table_fill(t);
        if (lock_byte(fd, F_OFD_SETLK, F_RDLCK, holders_byte)) return t;
        munmap(t, sizeof *t);
        return nullptr;
    }
    if (!lock_byte(fd, F_OFD_SETLKW, F_RDLCK, holders_byte)) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(sizeof(SharedTable)))
        return nullptr;
    SharedTable* t = map_object(fd);
    if (t != nullptr && !table_header_valid(t)) {
        munmap(t, sizeof *t);
        return nullptr;
    }
    return t;
}

// Step 3: an owner id whose alive byte nobody holds. Ids are 64 bits and
// never handed out twice; the last ones still name a byte a lock can cover.
uint64_t take_owner_id(SharedTable* t, int fd) {
    for (int i = 0; i < id_tries; ++i) {
        uint64_t id = fetch_add(&t->header.next_owner, uint64_t{1});
        if (id == 0 || id > max_owner_id) return 0;
        if (lock_byte(fd, F_OFD_SETLK, F_WRLCK, alive_offset(id))) return id;
    }
    return 0;
}

void forget_in_child() {
    if (state.fd >= 0) close(state.fd);
    if (state.table != nullptr) munmap(state.table, sizeof(SharedTable));
    state = ProcessState{phase_detached, 0, nullptr, -1};
}

void mark_exiting(void*) { exiting = true; }

void register_hooks() {
    if (hooks_registered) return;
    hooks_registered = true;
    pthread_atfork(nullptr, nullptr, forget_in_child);
    __cxa_atexit(mark_exiting, nullptr, &__dso_handle);
}

bool attach_object() {
    int fd = open_object();
    if (fd < 0) return false;
    state.fd = fd;
    SharedTable* t = join_holders(fd);
    uint64_t id = t != nullptr ? take_owner_id(t, fd) : 0;
    if (id == 0) {
        if (t != nullptr) munmap(t, sizeof *t);
        close(fd);
        state.fd = -1;
        return false;
    }
    state.table = t;
    state.self = id;
    return true;
}

bool attach() {
    register_hooks();
    // Waiting for the holders lock is a cancellation point; a thread
    // cancelled there would leave the other threads waiting for it forever.
    int cancel_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    bool attached = attach_object();
    pthread_setcancelstate(cancel_state, nullptr);
    return attached;
}

void wait_for_attacher() {
    while (load_acquire(&state.phase) == phase_attaching) sched_yield();
}

// Kept out of line: ATM's common path only tests the phase.
__attribute__((noinline, cold)) bool attach_slowly() {
    for (;;) {
        uint32_t phase = load_acquire(&state.phase);
        if (phase == phase_attached) break;
        if (phase == phase_closed) return false;
        if (phase == phase_attaching) {
            wait_for_attacher();
            continue;
        }
        if (!compare_exchange(&state.phase, &phase, phase_attaching)) continue;
        if (!attach()) {
            store_release(&state.phase, phase_detached);
            return false;
        }
        store_release(&state.phase, phase_attached);
        break;
    }
    return true;
}

}  // namespace

bool platform_attached(Attachment* out) {
    if (load_acquire(&state.phase) != phase_attached) return false;
    out->table = state.table;
    out->self = state.self;
    return true;
}

bool platform_attach(Attachment* out) {
    // The slow path fills in nothing itself, so that *out can stay in registers.
    if (load_acquire(&state.phase) != phase_attached && !attach_slowly()) return false;
    out->table = state.table;
    out->self = state.self;
    return true;
}

void platform_wait(uint32_t* word, uint32_t value, unsigned channel) {
    futex_wait_briefly(word, value, channel);
}
void platform_wake(uint32_t* word, unsigned channel) { futex_wake_channel(word, channel); }

bool platform_owner_alive(uint64_t owner) {
    if (owner > max_owner_id) return false;
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = alive_offset(owner);
    fl.l_len = 1;
    // When the kernel cannot tell, the owner is taken to be alive: a lock is
    // never taken from a holder that might still be writing.
    if (fcntl(state.fd, F_OFD_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
}

namespace {

__attribute__((destructor)) void detach_at_unload() {
    uint32_t phase = phase_attached;
    if (compare_exchange(&state.phase, &phase, phase_closed)) {
        for (SharedEntry& e : state.table->entries) entry_lock(state.table, &e, state.self);
        close(state.fd);
        if (!exiting) munmap(state.table, sizeof(SharedTable));
    }
    // Unregister our fork and exit handlers before this code goes away.
    if (hooks_registered) __cxa_finalize(&__dso_handle);
}

}  // namespace

}  // namespace terv
