// One customer table for all processes of a user: a small object that every
// process maps, with its lifecycle kept by file locks that the kernel drops
// when their holder dies. Where the object lives, how it is checked and how
// the holders lock is taken is user_place.cpp's business; this file fills and
// maps the table and keeps the process's attachment.
//
// All locks are open-file-description locks: they belong to this process's
// own open of the object, are dropped by the kernel when the last reference
// to that open goes (exit, SIGKILL, exec through O_CLOEXEC, or our own close
// and munmap at dlclose), and, unlike classic record locks, are not lost
// when some other descriptor of the file is closed.
//
//   byte 0 (place_holders_byte)  every attached process holds it shared.
//                          Whoever gets it exclusively knows nobody holds the
//                          table, and writes it afresh, then keeps it shared.
//   byte alive_base + id   held exclusively by the process with owner id
//                          `id` for as long as it is attached. A lock waiter
//                          that finds this byte free knows the owner is dead
//                          and may take its entry locks over (see
//                          entry_protocol.cpp for how the entry is repaired).
//
// Attaching, once per process, on the first call (nothing runs at load):
//   1. hold the user's object "TERV" (user_place.cpp). Nobody else holding
//      it: look at the file size limit (a file grown past RLIMIT_FSIZE
//      raises SIGXFSZ, which kills by default: a limit below the table's
//      size is a refusal, and the caller's signal state is never touched),
//      truncate, reserve its space (posix_fallocate: a full tmpfs is a
//      refusal, never a SIGBUS on the first store), fill. Others holding it:
//      refuse an object whose size or header is wrong (joining grows
//      nothing, so the size limit does not matter there);
//   2. take an owner id from the header's counter and lock its alive byte;
//   3. note the object's device and inode; publish descriptor, table and id
//      (release store of phase).
// A crash at any step leaves nothing behind: an unfinished fill is redone by
// the next process to find nobody holding, and locks die with their holder.
//
// A signal handler that calls ATM while its own thread is attaching (from
// before the fork hooks are registered until the phase is published) is
// refused at once: the attach it interrupted cannot go on before the handler
// returns, so waiting for it (or for attach_mutex, or for pthread_once) could
// never end. A thread-local flag says so; one load, on the slow path only. A
// handler on a thread that merely waits for another thread's attach waits
// too, as that attach goes on.
//
// The descriptor is the caller's to close. A process that closes all its
// descriptors (closefrom, a daemon's start), or closes this one and opens
// another file under its number, keeps its table all the same: the mapping
// holds the open file description, and with it every lock of this process,
// so other processes still see it alive and holding. Queries and updates use
// only the mapping. What needs the descriptor is asking whether another
// process lives (the alive-byte probe): a number that now names another file
// would answer "unlocked" for every byte, and a live writer's lock would be
// taken over. So a probe is trusted only when fstat shows the descriptor on
// the device and inode noted at attach, before and after the probe; else the
// answer is "unknown", which is never taken for dead (entry_protocol.cpp: the
// update gives up after about a second of such answers). Any open of the
// object answers a probe of another process's byte rightly. The descriptor
// is closed (dlclose, a fork child) only when it is still this process's own
// open of the object: the object, and an open through which this process's
// own alive byte is not seen locked (any other open would see that lock). A
// number that now names another file is never touched. Re-opening the object
// instead is left out on purpose: its name may be gone (the runtime
// directory removed at logout) or stand for another object, and
// /proc/self/map_files needs privileges that a client does not have.
//
// A held table is joined only when its words agree with themselves
// (table_fault, the same judgement as terv-stat's: the header, the owner
// counter, each entry's names, PIN and PIN mask as table_fill writes them,
// the PIN of its slots and a NUL in each balance); otherwise it is refused
// (and said so), and rebuilt once nobody holds it. A process of the user may
// write over the table later, at any time: a query still matches the PIN
// against, and copies the names from, the library's own image of those
// words (fixed_words), and every field is handed out with its NUL
// (entry_read.h).
//
// Refusal: remembered in the phase with the time of the next try, at most
// every refusal_retry_ns, read from CLOCK_MONOTONIC_COARSE (the vDSO: no
// system call). Until then every call returns at once, and while one thread
// retries, the others return at once too instead of queueing behind it. A
// retry does not wait for a lock that another process of the user keeps (the
// first try waits up to a second for it, as for a process that is attaching
// at that moment): a stalled process then costs each retry a few system
// calls, not a second. The first refusal of a process is written to syslog
// (LOG_USER); ATM itself has no way to tell its caller. syslog opens its
// socket on the lowest free descriptor and keeps it: closed descriptors
// among 0-2 are filled with /dev/null for the call (warn_clear_of_stdio),
// so the socket lands above 2, and nothing is logged when they cannot be.
// Every limit met on the way (descriptors, RLIMIT_AS for the mapping,
// RLIMIT_FSIZE, ENFILE, ENOMEM) is such a refusal, never a signal or a hang.
//
// fork: a child must hold nothing of its parent's. Its inherited descriptors
// and mapping share the parent's open file description and so its locks. The
// attach runs under attach_mutex, which the fork handler takes before the
// fork: a fork never lands between an open and its publication, and the
// child handler closes (only this process's own open: see "The descriptor"
// above) and unmaps what was published, and resets the phase
// so that the child's first call attaches anew with its own id. The handlers
// are registered before the first attach starts. (Until the new child
// is first scheduled it still shares the parent's hold; Linux has no way to
// keep a descriptor out of a fork child.) A fork from a signal handler that
// interrupted the attaching thread itself cannot wait for that attach; its
// child may keep what the attach had opened so far. exec closes the
// descriptor through O_CLOEXEC.
//
// Ending takes no lock and waits for nothing:
//   exit: the process marks itself closed so that its threads do nothing
//     more, and leaves descriptor and mapping to the kernel (other threads may
//     still be reading the mapping). Every entry lock is free unless one of
//     its own threads is inside an update at that very instant; that update
//     has taken effect or not, whole, and the next writer takes the lock
//     over, as from a writer killed at any instant.
//   dlclose: the same, then unmap and close (only this process's own open),
//     so that the process's locks drop there and then. A thread still inside ATM at dlclose is the caller's
//     fault (the code itself goes away); the entry stays whole all the same.
// No hook waits on a lock, so none can wait on one its own process holds
// (as when a signal handler calls exit in the middle of an update).

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "../core/atomics.h"
#include "../core/platform.h"
#include "../core/shared_table.h"
#include "futex.h"
#include "user_place.h"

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
                   phase_closed = 3, phase_refused = 4;
constexpr off_t alive_base = 4096;
constexpr int id_tries = 64;
static_assert(sizeof(off_t) == 8, "alive bytes lie at 64-bit offsets");

off_t alive_offset(uint64_t id) { return alive_base + static_cast<off_t>(id); }
constexpr uint64_t refusal_retry_ns = 100000000u;

struct ProcessState {
    uint32_t phase;
    uint64_t self;
    SharedTable* table;
    int fd;
    uint64_t dev, ino;  // the object's, as fd showed them at attach
    uint32_t refused_before;  // a refusal happened: a retry in progress is not waited for
    uint32_t warned;          // the syslog warning was written
    alignas(8) uint64_t retry_at;  // CLOCK_MONOTONIC_COARSE ns of the next try after a refusal
};

constinit ProcessState state = {phase_detached, 0, nullptr, -1, 0, 0, 0, 0, 0};
constinit pthread_once_t hooks_once = PTHREAD_ONCE_INIT;
// Read by the unload code, which exit() may run in one thread while another
// is attaching.
constinit uint32_t hooks_registered = 0;
constinit bool exiting = false;
// Held by the attaching thread from before it opens anything until it has
// published what it opened; the fork handler takes it too (see fork above).
constinit pthread_mutex_t attach_mutex = PTHREAD_MUTEX_INITIALIZER;
constinit pid_t attach_tid = 0;  // the thread holding attach_mutex, or 0
constinit bool fork_took_mutex = false;
// True while this thread is attaching (see the top of this file). Read by a
// signal handler on the same thread.
__attribute__((tls_model("initial-exec"))) thread_local bool attaching_here = false;

uint64_t coarse_now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

SharedTable* map_object(int fd) {
    void* p = mmap(nullptr, sizeof(SharedTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<SharedTable*>(p);
}

void refuse_with_errno(PlaceRefusal* why, const char* path, const char* what, int err) {
    char buf[64];  // strerror may share one buffer between threads
    (void)snprintf(why->reason, sizeof why->reason, "%s: %s: %s; not used", path, what,
                   strerror_r(err, buf, sizeof buf));  // a long reason is cut short
}

// Whether the process's file size limit (ulimit -f) lets the table's file
// grow to its size: growing it past the limit would raise SIGXFSZ, whose
// default action kills the caller. Looked at first, so that the caller's
// signal state is never touched.
bool size_within_limit(const char* path, PlaceRefusal* why) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        refuse_with_errno(why, path, "file size limit", errno);
        return false;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= sizeof(SharedTable)) return true;
    (void)snprintf(why->reason, sizeof why->reason,
                   "%s: the file size limit (%llu bytes) is below the table's %zu; not used", path,
                   static_cast<unsigned long long>(limit.rlim_cur), sizeof(SharedTable));
    return false;
}

// Step 1 when nobody holds the object: the table written afresh.
bool fill_fresh(int fd, const char* path, void* ctx, PlaceRefusal* why) {
    if (!size_within_limit(path, why)) return false;
    if (ftruncate(fd, 0) != 0) {
        refuse_with_errno(why, path, "truncate", errno);
        return false;
    }
    // Every page the table needs, reserved before the first store to it.
    int err = posix_fallocate(fd, 0, sizeof(SharedTable));
    if (err != 0) {
        refuse_with_errno(why, path, "no room for the table", err);
        return false;
    }
    SharedTable* t = map_object(fd);
    if (t == nullptr) {
        refuse_with_errno(why, path, "mmap", errno);
        return false;
    }
    table_fill(t);
    *static_cast<SharedTable**>(ctx) = t;
    return true;
}

// Step 1 when others hold the object: the table as they left it.
bool join_held(int fd, const char* path, void* ctx, PlaceRefusal* why) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        refuse_with_errno(why, path, "fstat", errno);
        return false;
    }
    if (const char* fault = table_size_fault(static_cast<uint64_t>(st.st_size))) {
        (void)snprintf(why->reason, sizeof why->reason, "%s %s; not used", path,
                       fault);  // cut short
        return false;
    }
    SharedTable* t = map_object(fd);
    if (t == nullptr) {
        refuse_with_errno(why, path, "mmap", errno);
        return false;
    }
    if (const char* fault = table_fault(t)) {
        munmap(t, sizeof *t);
        (void)snprintf(why->reason, sizeof why->reason, "%s %s; not used", path,
                       fault);  // cut short
        return false;
    }
    *static_cast<SharedTable**>(ctx) = t;
    return true;
}

// Step 2: an owner id whose alive byte nobody holds. Ids are 64 bits and
// never handed out twice; the last ones still name a byte a lock can cover.
uint64_t take_owner_id(SharedTable* t, int fd) {
    for (int i = 0; i < id_tries; ++i) {
        uint64_t id = fetch_add(&t->header.next_owner, uint64_t{1});
        if (id == 0 || id > max_owner_id) return 0;
        if (lock_byte(fd, F_OFD_SETLK, F_WRLCK, alive_offset(id))) return id;
    }
    return 0;
}

// Whether fd is an open of the table object this process attached to.
bool on_table_object(int fd) {
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_dev) == state.dev &&
           static_cast<uint64_t>(st.st_ino) == state.ino;
}

// Whether fd is this process's own open of the table object, the one that
// holds its locks: through any other open its alive byte is seen locked.
bool own_open(int fd) {
    return on_table_object(fd) && lock_probe(fd, F_WRLCK, alive_offset(state.self)) == 0;
}

void forget_in_child() {
    if (fork_took_mutex) {
        fork_took_mutex = false;
        pthread_mutex_unlock(&attach_mutex);
    }
    if (own_open(state.fd)) close(state.fd);  // never a file the caller put under its number
    if (state.table != nullptr) munmap(state.table, sizeof(SharedTable));
    state = ProcessState{phase_detached, 0, nullptr, -1, 0, 0, 0, 0, 0};
}

// No fork while another thread is between opening the object and publishing
// it. A fork from the attaching thread itself (a signal handler) cannot wait
// for it; its child may then keep what that attach had opened.
void hold_off_attach() {
    if (__atomic_load_n(&attach_tid, __ATOMIC_RELAXED) != gettid()) {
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

void mark_exiting(void*) { exiting = true; }

// Run once (pthread_once) before any thread starts an attach, so that no
// fork can come between an attach starting and the fork handler existing.
void register_hooks() {
    store_release(&hooks_registered, 1);
    pthread_atfork(hold_off_attach, release_attach_in_parent, forget_in_child);
    __cxa_atexit(mark_exiting, nullptr, &__dso_handle);
}

bool attach_object(PlaceRefusal* why) {
    SharedTable* t = nullptr;
    const PlaceUse use = {fill_fresh, join_held, &t};
    const long wait_ns = load_relaxed(&state.refused_before) == 0 ? place_lock_budget_ns : 0;
    int fd = hold_user_object(table_object_name, &use, wait_ns, why);
    if (fd < 0) {
        // A mapping left behind would keep the open, and so its locks, alive.
        if (t != nullptr) munmap(t, sizeof *t);
        return false;
    }
    uint64_t id = take_owner_id(t, fd);
    struct stat st;
    if (id == 0 || fstat(fd, &st) != 0) {
        (void)snprintf(why->reason, sizeof why->reason,
                       id == 0 ? "no owner id left in the table" : "fstat of the table failed");
        munmap(t, sizeof *t);
        close(fd);
        return false;
    }
    state.dev = static_cast<uint64_t>(st.st_dev);
    state.ino = static_cast<uint64_t>(st.st_ino);
    state.fd = fd;
    state.table = t;
    state.self = id;
    return true;
}

bool attach(PlaceRefusal* why) {
    // Waiting for a lock is a cancellation point; a thread cancelled there
    // would leave the attach half done.
    int cancel_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    pthread_mutex_lock(&attach_mutex);
    __atomic_store_n(&attach_tid, gettid(), __ATOMIC_RELAXED);
    bool attached = attach_object(why);
    __atomic_store_n(&attach_tid, 0, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&attach_mutex);
    pthread_setcancelstate(cancel_state, nullptr);
    return attached;
}

// syslog opens its socket, which it then keeps, on the lowest free
// descriptor: with standard input or output closed that would be 0 or 1, and
// the caller would read the socket or write its output into the system log.
// Free descriptors among 0, 1 and 2 are filled with /dev/null for the call
// and freed again afterwards. When one stays free nothing is logged.
void warn_clear_of_stdio(const PlaceRefusal& why) {
    int fillers[3];
    int filled = 0;
    while (filled < 3) {
        int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd > 2) close(fd);
        if (fd < 0 || fd > 2) break;
        fillers[filled++] = fd;
    }
    bool clear = true;
    for (int fd = 0; fd <= 2; ++fd) clear = clear && fcntl(fd, F_GETFD) != -1;
    if (clear) syslog(LOG_USER | LOG_WARNING, "TERV: %s", why.reason);
    while (filled > 0) close(fillers[--filled]);
}

void note_refusal(const PlaceRefusal& why) {
    store_relaxed(&state.retry_at, coarse_now_ns() + refusal_retry_ns);
    store_relaxed(&state.refused_before, 1u);
    if (exchange_release(&state.warned, 1u) == 0) warn_clear_of_stdio(why);
}

void publish(uint32_t phase) {
    store_release(&state.phase, phase);
    futex_wake_all(&state.phase);
}

void set_attaching_here(bool on) {
    attaching_here = on;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);  // as a handler on this thread sees it
}

// Kept out of line: ATM's common path only tests the phase.
__attribute__((noinline, cold)) bool attach_slowly() {
    // A signal handler that interrupted this thread's own attach.
    if (attaching_here) return false;
    for (;;) {
        uint32_t phase = load_acquire(&state.phase);
        if (phase == phase_attached) break;
        if (phase == phase_closed) return false;
        if (phase == phase_refused && coarse_now_ns() < load_relaxed(&state.retry_at)) return false;
        if (phase == phase_attaching) {
            // The first attach is waited for; a retry after a refusal is not.
            if (load_relaxed(&state.refused_before) != 0) return false;
            futex_wait_briefly(&state.phase, phase);
            continue;
        }
        set_attaching_here(true);
        pthread_once(&hooks_once, register_hooks);
        if (!compare_exchange(&state.phase, &phase, phase_attaching)) {
            set_attaching_here(false);
            continue;
        }
        PlaceRefusal why = {};
        bool attached = attach(&why);
        if (!attached) note_refusal(why);
        publish(attached ? phase_attached : phase_refused);
        set_attaching_here(false);
        return attached;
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

void platform_wait(uint32_t* word, uint32_t value) { futex_wait_briefly(word, value); }
void platform_wake(uint32_t* word) { futex_wake_one(word); }

OwnerState platform_owner_state(uint64_t owner) {
    if (owner > max_owner_id) return OwnerState::dead;
    // Trusted only on the table object, before and after the probe (see the
    // top of this file). When the kernel cannot tell, nor can we: a lock is
    // never taken from a holder that might still be writing.
    const int fd = state.fd;
    if (!on_table_object(fd)) return OwnerState::unknown;
    int held = lock_probe(fd, F_WRLCK, alive_offset(owner));
    if (held < 0 || !on_table_object(fd)) return OwnerState::unknown;
    return held != 0 ? OwnerState::alive : OwnerState::dead;
}

namespace {

// Runs at exit and at dlclose; takes no lock and waits for nothing (see the
// top of this file).
__attribute__((destructor)) void detach_at_unload() {
    uint32_t phase = phase_attached;
    if (compare_exchange(&state.phase, &phase, phase_closed) && !exiting) {
        // Asked before the unmap, which may drop the last hold of our open.
        bool own = own_open(state.fd);
        munmap(state.table, sizeof(SharedTable));
        if (own) close(state.fd);  // never a file the caller put under its number
    }
    // Unregister our fork and exit handlers before this code goes away.
    if (load_acquire(&hooks_registered) != 0) __cxa_finalize(&__dso_handle);
}

}  // namespace

}  // namespace terv
